// Pre-keys: the node form of one-time and signed pre-keys that uploads, fetches and
// retry receipts share, the bundle a peer's "user" node decodes to, and the client's
// part that keeps the server's stock of this device's keys filled and fetches peers'
// bundles (PreKeys).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "corvimbel/binary/node.h"
#include "corvimbel/client/client.h"
#include "corvimbel/client/clock.h"
#include "corvimbel/keys/keys.h"
#include "corvimbel/log/log.h"
#include "corvimbel/store/device.h"
#include "corvimbel/types/jid.h"

namespace corvimbel::store {
struct PreKeyBundle;
}

namespace corvimbel {

// What starts a Signal session with one device of a peer.
struct PreKeyBundle {
  uint32_t RegistrationID = 0;
  uint32_t DeviceID = 0;
  std::optional<uint32_t> PreKeyID;  // none when the server had no one-time key left
  std::optional<keys::Key> PreKeyPublic;
  uint32_t SignedPreKeyID = 0;
  keys::Key SignedPreKeyPublic{};
  keys::Signature SignedPreKeySignature{};
  keys::Key IdentityKey{};

  bool operator==(const PreKeyBundle&) const = default;
};

// The fetch result for one JID: the bundle, or why that user had none.
struct PreKeyResp {
  std::optional<PreKeyBundle> bundle;
  base::Error err;
};

// "registration" holding the registration id as 4 bytes big-endian, as the pre-key
// upload and the retry receipt carry it.
binary::Node registrationNode(uint32_t registration_id);
// "key" (or "skey" with the signature) holding "id" (the low 24 bits, 3 bytes
// big-endian) and "value".
binary::Node preKeyToNode(const keys::PreKey& key);
std::vector<binary::Node> preKeysToNodes(const std::vector<keys::PreKey>& keys);
// A pre-key without its private half.
base::Result<keys::PreKey> nodeToPreKey(const binary::Node& node);
base::Result<PreKeyBundle> nodeToPreKeyBundle(uint32_t device_id, const binary::Node& node);
// The same bundle in the form the Signal store starts a session from.
store::PreKeyBundle ToStoreBundle(const PreKeyBundle& b);

// The pre-keys of one client: the count the server holds, the uploads that top it up
// (after login, and when the server asks) and the bundles of peers' devices that new
// sessions start from. The client owns one and hands it what it needs through Deps.
class PreKeys {
 public:
  struct Deps {
    std::shared_ptr<store::Device> store;
    std::shared_ptr<Clock> clock;
    log::LoggerPtr log;
    std::function<base::Result<binary::Node>(const base::Context&, IqRequest)> send_iq;
    // Raised after every successful upload (Client::PreKeysUploaded).
    Signal* uploaded = nullptr;
  };

  explicit PreKeys(Deps deps);
  PreKeys(const PreKeys&) = delete;
  PreKeys& operator=(const PreKeys&) = delete;

  // How many one-time keys of this device the server still has.
  base::Result<int> ServerCount(const base::Context& ctx);
  // Uploads fresh keys (the large first batch when initial); a failure is logged.
  // Skipped when an upload a moment ago already filled the server's stock.
  void Upload(const base::Context& ctx, bool initial) EXCLUDES(upload_lock_);
  // The bundle of each device, or why the server had none for it.
  base::Result<std::map<types::JID, PreKeyResp>> Fetch(const base::Context& ctx, const std::vector<types::JID>& users);
  // The same with the failures logged: no map when the query failed (or nobody was
  // asked), and no entry for a device whose bundle the server refused.
  std::optional<std::map<types::JID, std::optional<PreKeyBundle>>> FetchNoError(const base::Context& ctx,
                                                                                const std::vector<types::JID>& users);

 private:
  // True (and logged at debug level) when a failed step only shows the upload has
  // nothing left to do: its connection closed, or the device was removed under it.
  bool stopped(const base::Context& ctx, const base::Error& err) const;
  Deps deps_;
  // Serialises the uploads, so that two top-ups asked for at once upload once.
  base::Mutex upload_lock_;
  std::atomic<int64_t> last_upload_{0};  // Unix nanoseconds of the clock, 0 for never
};

}  // namespace corvimbel
