// The fake server's privacy queries: the account's privacy settings ("privacy" get),
// and the trusted-contact tokens a client issues ("privacy" set with <tokens>).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "testing/fakewa/wa.h"
#include "testing/testenv/wait.h"

namespace velqor::testing::fakewa {

class PrivacyServer {
 public:
  // Installs the answers on the server, with these settings (category name -> value).
  PrivacyServer(WAServer& server, std::map<std::string, std::string> settings);

  void Set(const std::string& category, const std::string& value);
  // Settings queries answered so far.
  size_t Gets() const;

  struct IssuedToken {
    std::string JID;
    int64_t T = 0;
    std::string Type;
  };
  std::vector<IssuedToken> Issued() const;
  // Blocks (in real time) until n tokens were issued.
  bool WaitIssued(size_t n, std::chrono::nanoseconds limit = testenv::kWait) const;

 private:
  mutable base::Mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, std::string> settings_ GUARDED_BY(mu_);
  size_t gets_ GUARDED_BY(mu_) = 0;
  std::vector<IssuedToken> issued_ GUARDED_BY(mu_);
};

}  // namespace velqor::testing::fakewa
