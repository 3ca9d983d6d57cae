// The simulated phone: it scans a QR text (reference, Noise key, identity key, ADV
// secret), builds and signs the companion's device identity with its own account
// key, sends pair-success, checks the countersigned answer (key index, no account
// signature key, the companion's device signature), registers the device, and then
// ends the stream with code 515 as WhatsApp does after a pairing.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "testing/fakewa/accounts.h"
#include "testing/testenv/wait.h"
#include "waAdv/WAAdv.pb.h"

namespace velqor::testing::fakewa {

// Ways to make the phone's message wrong, for the client's checks.
struct PhoneFaults {
  bool BadHMAC = false;                     // the container's HMAC does not match
  size_t HMACLength = 32;                   // a cut HMAC
  bool HostedAccount = false;               // container and device marked hosted
  bool BadAccountSignature = false;         // the account signature does not verify
  size_t AccountKeyLength = 32;             // a longer account key fails the check
  std::optional<JID> DeviceJID, DeviceLID;  // the addresses the stanza names
  bool Garbage = false;                     // device-identity bytes that do not parse
};

struct ScanResult {
  bool Confirmed = false;  // the client answered with a valid pair-device-sign
  int ErrorCode = 0;       // or with this error
  std::string ErrorText;
  std::string Problem;  // what was wrong with the client's answer, if anything
  std::optional<RegisteredDevice> Device;
  Node Answer;
};

class Phone {
 public:
  // user is the phone number; the LID user is made from it.
  Phone(Accounts& accounts, std::string user = "15550001234", std::string lid_user = "98765432100011");

  const KeyPair& AccountKey() const { return account_; }
  // A phone given back by a network that restarted: its account key, and the number
  // its next companion device gets.
  void Restore(const KeyPair& account, uint16_t next_device) {
    account_ = account;
    next_device_ = next_device;
  }
  JID NextDeviceJID() const;
  JID NextDeviceLID() const;
  uint32_t KeyIndex = 7;
  std::string Platform = "android";
  std::string BusinessName;

  // Scans qr on the session that shows it; waits (real time) for the client's answer.
  base::Result<ScanResult> Scan(Session& session, const std::string& qr, const PhoneFaults& faults = {},
                                std::chrono::nanoseconds timeout = testenv::kWait);

 private:
  Accounts& accounts_;
  std::string user_, lid_user_;
  KeyPair account_;
  // Read by a network that keeps its accounts while a scan runs.
  std::atomic<uint16_t> next_device_{3};
  int next_id_ = 1;
};

// Splits a QR text into its five fields after "#", or an error naming what is wrong.
struct QRFields {
  std::string Ref, NoiseKey, IdentityKey, AdvSecret, ClientType;  // keys and secret decoded
};
base::Result<QRFields> ParseQR(const std::string& qr);

}  // namespace velqor::testing::fakewa
