// The fake WhatsApp network's user directory: it answers user-sync queries in their
// three modes (the contact look-up by phone number, device lists, and the full
// background query with LID, status, picture and business certificate) and the
// Messenger device query, from a list of accounts a test scripts. It can break its
// answers on purpose, records every privacy-token child it receives, and pushes the
// device-list notifications that keep a client's device cache current.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvimbel/types/jid.h"
#include "testing/fakewa/wa.h"

namespace velqor::testing::fakewa {

using corvimbel::types::JID;

// One account of the directory.
struct DirectoryUser {
  std::string Phone;       // digits, without "+"
  std::string LID;         // the LID user; empty when the account has none
  bool Registered = true;  // false: the contact look-up answers "out"
  std::vector<uint16_t> Devices{0};
  std::vector<uint16_t> HostedDevices;  // listed with is_hosted="true"
  std::string Status;
  std::string PictureID;
  // A serialised business certificate, sent as <business><verified_name>; empty for an
  // ordinary account.
  std::string BusinessCert;
  std::string VerifiedLevel;
};

// Ways to break an answer.
enum class DirectoryFault {
  None,
  ErrorAnswer,    // <iq type="error"> with code 500
  NoList,         // a result whose <usync> holds no <list>
  NoAnswer,       // the query is swallowed
  NotUsers,       // entries that are not <user> or carry no address, besides the right ones
  Unasked,        // an extra entry for an account nobody asked about
  NoContactType,  // contact look-up entries without their "type"
  ErrorEntry,     // contact look-up entries that hold an <error> instead of a type
  EmptyList,      // an empty <list>
};

class Directory {
 public:
  // Installs the usync and fbid:devices answers on server.
  explicit Directory(WAServer& server);

  void Put(DirectoryUser user);
  // A Messenger user's devices and the hash the server sends with them.
  void PutMessenger(std::string user, std::vector<uint16_t> devices, std::string dhash);
  void SetFault(DirectoryFault fault);
  // The account used by DirectoryFault::Unasked.
  void SetUnasked(DirectoryUser user);

  // Queries received, by usync mode and context ("query/interactive", "query/message",
  // "full/background") or "fbid".
  size_t Queries(const std::string& kind) const;
  // The privacy-token child bytes of every user entry, by the entry's jid text.
  std::map<std::string, std::string> Tokens() const;

  // The hash the server announces for a device list: "2:" and unpadded base64 of the
  // first 6 bytes of the SHA-256 of the sorted "user.agent:device@server" texts.
  static std::string DeviceListHash(const std::vector<JID>& devices);

  // Changes an account's device list and pushes the matching notification (with the
  // hashes of the new lists in both identities) to session. Update drops the list as
  // a whole. A wrong hash sends "2:AAAAAAAA" instead.
  base::Status AddDevice(Session& session, const std::string& phone, uint16_t device, bool wrong_hash = false);
  base::Status RemoveDevice(Session& session, const std::string& phone, uint16_t device);
  base::Status UpdateDevices(Session& session, const std::string& phone);
  // A Messenger user's whole list.
  base::Status PushMessengerDevices(Session& session, const std::string& user, const std::vector<uint16_t>& devices,
                                    std::string dhash);

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace velqor::testing::fakewa
