// The fake WhatsApp network as one running whole, for the service on this machine:
// the chat server with its accounts, directory, app-state and privacy answers, the
// simulated phones that scan a QR text, and the recipient's devices. Everything
// listens on 127.0.0.1.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/mutex.h"
#include "testing/fakewa/accounts.h"
#include "testing/fakewa/appstate.h"
#include "testing/fakewa/mediahost.h"
#include "testing/fakewa/messages.h"
#include "testing/fakewa/phone.h"
#include "testing/fakewa/privacy.h"
#include "testing/fakewa/usync.h"
#include "testing/fakewa/wa.h"
#include "testing/signalpeer/signalpeer.h"

namespace velqor::testing::fakewa::cmd {

struct NetOptions {
  // The own account that the service's numbers are linked to (the simulated phone).
  std::string PhoneUser = "15550001234";
  std::string PhoneLID = "98765432100011";
  // The customer every test message goes to: phone number, LID, devices.
  std::string RecipientPhone = "919876543210";
  std::string RecipientLID = "200000000000001";
  std::vector<uint16_t> RecipientDevices = {0, 3};
  // Where the accounts, the phones' keys and the devices' Signal state are kept, so a
  // restarted network still knows the numbers linked to it; empty: nothing is kept.
  std::string StateDir;
  // The recipient's devices confirm each message by themselves: every device sends a
  // delivery receipt ReceiptDelay after it decrypted the message, and the primary
  // device (0) a read receipt ReceiptDelay later. Off for tests that script receipts.
  bool AutoReceipts = true;
  std::chrono::milliseconds ReceiptDelay{1500};
};

// Receipts that one of the recipient's devices sends for messages the service sent.
struct ReceiptRequest {
  std::vector<std::string> IDs;  // the messages' ids, at least one
  std::string From;              // the reading device's address ("<lid>:3@lid")
  std::string Type;              // "" (delivered), "read", "played", ...
  // "plain": one stanza per id; "list": one stanza, the first id in "id" and the others
  // in <list>; "grouped": one stanza of a group without participant, one
  // <participants> per id with the device as its reader.
  std::string Form = "plain";
  std::string Group = "120363000000000001@g.us";  // the chat of a grouped receipt
};

class FakeNet {
 public:
  static base::Result<std::unique_ptr<FakeNet>> Start(const NetOptions& opts = {});
  ~FakeNet();

  // What the service needs to reach this network (see the program's help).
  nlohmann::ordered_json Describe() const;
  const TestCA& CA() const { return server_->CA(); }
  std::string URL() const { return server_->URL(); }

  // The simulated phone of `phone` (the own account when empty) scans the QR text on
  // the connection that was offered its reference. The answer names the linked device.
  base::Result<nlohmann::ordered_json> Scan(const std::string& qr, const std::string& phone = "");
  // The linked devices, the connections so far, the keep-alive pings answered, and
  // what each of the recipient's devices received with the receipts it sent by itself.
  nlohmann::ordered_json Status() const;

  // What each device decrypted: one entry per device and message id.
  base::Result<nlohmann::ordered_json> Received() const;
  // The next message stanza is not acknowledged (a server that took it and went quiet).
  base::Status HoldNextAck();
  // The recipient's device of that address forgets its session with the service's
  // number: it asks for what it cannot decrypt again with retry receipts.
  base::Status LoseSession(const std::string& device);
  // Pushes the receipts on the connection that sent the first message and waits for
  // the client's acknowledgement of each, checked against the protocol's rules. The
  // answer counts the stanzas and names them.
  base::Result<nlohmann::ordered_json> PushReceipts(const ReceiptRequest& req);
  // Checks the upload behind the document message of that id against the file: the
  // keys the message names decrypt the stored body to exactly the file's bytes.
  base::Status VerifyMedia(const std::string& message_id, const std::string& file) const;

 private:
  FakeNet() = default;
  NetOptions opts_;
  std::unique_ptr<WAServer> server_;
  std::unique_ptr<Accounts> accounts_;
  std::unique_ptr<Directory> directory_;
  std::unique_ptr<AppStateServer> appstate_;
  std::unique_ptr<PrivacyServer> privacy_;
  std::unique_ptr<MediaHost> media_;
  // One scan at a time: a phone numbers its devices in turn. A scan keeps the new
  // device (save) before it tells the client, so it comes before save_mu_.
  base::Mutex scan_mu_ ACQUIRED_BEFORE(save_mu_, msg_mu_);
  base::Mutex phones_mu_;
  std::map<std::string, std::unique_ptr<Phone>> phones_ GUARDED_BY(phones_mu_);  // by phone number; never erased
  // The phone of that number, made (with its directory entry) the first time.
  Phone& phoneOf(const std::string& user) EXCLUDES(phones_mu_);
  // The recipient's devices by their address text ("<lid>@lid", "<lid>:3@lid").
  std::map<std::string, std::unique_ptr<signalpeer::Peer>> devices_;
  // Made at the first pairing: the checker knows each connection's sending device and
  // takes the first one for connections it cannot name. saved: the parties kept by an
  // earlier run, by address (and "own_phone" for the own phones). Runs under msg_mu_.
  void startMessages(const RegisteredDevice& sender, const nlohmann::json* saved = nullptr) REQUIRES(msg_mu_);
  // The phone of a linked number takes part as a receiving device of its own account,
  // with its account key as its identity, which the pairing made trusted; once per
  // phone. Runs under msg_mu_.
  void addOwnPhone(const std::string& user, const Phone& phone, const nlohmann::json* saved = nullptr)
      REQUIRES(msg_mu_);
  std::string lidOf(const std::string& user) const;
  // The newest connection that is still up and sent the message of that id.
  std::shared_ptr<Session> senderOf(const std::string& message_id) const;
  base::Result<nlohmann::ordered_json> scan(const std::string& qr, const std::string& phone);
  mutable base::Mutex msg_mu_;
  base::Mutex save_mu_ ACQUIRED_BEFORE(phones_mu_, msg_mu_);  // one save of the kept accounts at a time
  std::unique_ptr<Messages> messages_;
  // The linked numbers' phones as receiving devices, by phone number.
  std::map<std::string, std::unique_ptr<signalpeer::Peer>> own_phones_;

  // Kept state (StateDir/accounts.json): the registered devices with the pre-keys
  // they uploaded, the phones' account keys, and the Signal state of the own phone
  // and the recipient's devices. It is written whenever one of them changes, before
  // the client is answered, as a server keeps what it acknowledges: a network that
  // is killed loses nothing a client relies on.
  base::Status load();
  base::Status save();
  // save() from a hook, where nobody can take the failure: it is printed.
  void keep();
  // A recipient's device's receipts for one message it decrypted.
  struct AutoReceipt {
    std::chrono::steady_clock::time_point due;
    int sent = 0;      // 0 none yet, 1 delivered, 2 read
    int failures = 0;  // pushes that found no connection to carry them
  };
  void confirmLoop(const std::stop_token& stop);
  std::string sender_;                                // the device the message checker was made for
  std::map<std::string, signalpeer::Peer*> parties_;  // the recipient's devices' parties, by address
  std::map<std::pair<std::string, std::string>, AutoReceipt> confirms_ GUARDED_BY(msg_mu_);  // by (device, message id)
  base::Mutex stop_mu_;
  std::condition_variable_any stop_cv_;
  std::jthread confirmer_;  // last: it stops first
};

}  // namespace velqor::testing::fakewa::cmd
