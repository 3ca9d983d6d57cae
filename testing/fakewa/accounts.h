// The fake network's accounts: the registry of linked companion devices, the verdict
// on each login (a registration starts the pairing script, a known device with its
// own Noise key logs in, anything else is refused), and the info queries a logged-in
// device makes (ping, passive/active, pre-key count, upload and fetch, companion
// removal), answered from the protocol's rules.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvimbel/types/jid.h"
#include "testing/fakewa/wa.h"

namespace velqor::testing::fakewa {

using corvimbel::types::JID;

// What a device said about itself when it registered (its registration payload).
struct Registration {
  uint32_t RegistrationID = 0;
  Key32 Identity{};
  uint32_t SignedPreKeyID = 0;
  Key32 SignedPreKey{};
  std::string SignedPreKeySignature;
};

struct RegisteredDevice {
  JID ID;   // user:device@s.whatsapp.net
  JID LID;  // user:device@lid
  Key32 NoiseStatic{};
  Registration Reg;
};

// One key as the server keeps it.
struct StoredPreKey {
  uint32_t ID = 0;
  std::string Public;
  std::string Signature;  // signed pre-key only
};

// A peer device whose bundle a pre-key fetch returns.
struct PeerBundle {
  uint32_t RegistrationID = 0;
  std::string Identity;  // 32 bytes
  std::optional<StoredPreKey> PreKey;
  StoredPreKey SignedPreKey;
  bool WrapInKeys = true;  // children under "keys" or directly under "user"
};

enum class PingMode { Answer, Drop, Hold };

class Accounts {
 public:
  // Installs the login hook and the responders on server; server must outlive this.
  explicit Accounts(WAServer& server);

  void Register(RegisteredDevice d);
  std::optional<RegisteredDevice> Find(const JID& id) const;
  std::vector<RegisteredDevice> Devices() const;
  // The registration payload a pairing session's client sent.
  std::optional<Registration> RegistrationOf(size_t session) const;

  // The references of the next pair-device queries (six by default).
  void SetRefs(std::vector<std::string> refs);
  // The references the session was offered.
  std::vector<std::string> RefsOf(size_t session) const;

  // The node to answer a known device's login with instead of success (a failure or a
  // stream error); nothing from it, or nullptr, gives the default. With close set the
  // connection is closed after the node, as WhatsApp does; without, the test closes it.
  void SetVerdict(std::function<std::optional<Node>(Session&, const RegisteredDevice*)> verdict, bool close = true);

  // Keep-alive pings: answered, swallowed, or held until ReleasePings.
  void SetPingMode(PingMode m);
  // Answers the held pings; how many there were.
  size_t ReleasePings();
  size_t Pings() const;

  // Pre-keys: the count the server reports (unset: the keys it holds), the keys it holds
  // per device, and what uploads it refused.
  void SetReportedCount(std::optional<int> count);
  std::vector<StoredPreKey> PreKeysOf(const JID& device) const;
  std::optional<StoredPreKey> SignedPreKeyOf(const JID& device) const;
  size_t Uploads() const;
  std::vector<std::string> Refusals() const;
  // Fetch answers: bundles by device JID; any other requested JID gets an error entry.
  void AddPeer(const JID& device, PeerBundle bundle);
  // The count a pre-key count query of this session is answered with.
  int PreKeyCount(const Session& s) const;
  // Gives back the keys a device had uploaded before the network restarted.
  void RestorePreKeys(const JID& device, std::vector<StoredPreKey> keys, std::optional<StoredPreKey> signed_key);

  // Runs after every change a client was told of or will be (a device registered or
  // removed, keys uploaded), before the answer that tells it: what the server
  // answered for must be kept before the client can rely on it.
  void OnChange(std::function<void()> hook);

  // The device a logged-in session belongs to.
  std::optional<RegisteredDevice> DeviceOf(const Session& s) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace velqor::testing::fakewa
