// A certificate authority made at test time, and a server certificate it signed for
// the loopback addresses, so a TLS client can verify the fake server properly.
#pragma once

#include <string>

#include "base/error.h"

namespace velqor::testing::fakewa {

struct TestCA {
  std::string CACertPEM;      // give this to the client as its trusted roots
  std::string ServerCertPEM;  // for 127.0.0.1, ::1 and localhost
  std::string ServerKeyPEM;
};

// A fresh P-256 CA and server certificate, valid from an hour ago for a day.
base::Result<TestCA> MakeTestCA();

}  // namespace velqor::testing::fakewa
