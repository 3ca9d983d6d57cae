// Pre-keys: keeping the server's stock of this device's one-time keys filled, fetching
// peers' bundles, and the node codec both share.
#include <fmt/format.h>

#include <cstring>

#include "corvimbel/client/prekeys.h"
#include "corvimbel/store/signal.h"

namespace corvimbel {

namespace {

// Turns pre-keys into nodes and back, with fixed field widths that the decoder checks before it
// copies a byte. Upload takes keys from the store, sends them in one iq with the registration id,
// identity and signed pre-key, marks them as uploaded, and only then records the time and raises
// the signal. Fetch sends one query for a list of devices and decodes each "user" child by itself,
// so one bad bundle doesn't spoil the others; FetchNoError logs those errors and keeps the rest.
// Uploads share last_upload_ under upload_lock_, which the fetches don't take.
constexpr uint32_t WantedPreKeyCount = 50;
constexpr uint32_t InitialPreKeyCount = 812;
// For this long after an upload, Upload asks the server for its count before it sends more.
constexpr base::Duration PreKeyRaceWindow = std::chrono::minutes(10);

binary::Bytes BytesOf(const uint8_t* p, size_t n) { return binary::Bytes(p, p + n); }

// Writes the low n bytes of v, highest first: 258 with n = 4 gives 0, 0, 1, 2. Higher bytes are
// dropped without an error, and n must not exceed 4, since shifting a uint32_t by 32 is undefined.
binary::Bytes BigEndian(uint32_t v, int n) {
  binary::Bytes b;
  for (int i = n - 1; i >= 0; i--) b.push_back(static_cast<uint8_t>((v >> (8 * i)) & 0xff));
  return b;
}

// The bytes of the first child with this tag; nullptr for a missing child or other content.
const binary::Bytes* ChildBytes(const binary::Node& n, std::string_view tag) {
  auto [child, ok] = n.GetOptionalChildByTag(tag);
  if (!ok) return nullptr;
  return child.Content.AsBytes();
}

}  // namespace

binary::Node registrationNode(uint32_t registration_id) {
  return binary::Node{"registration", {}, BigEndian(registration_id, 4)};
}

// The signature alone decides the tag, and so what nodeToPreKey demands when it reads the node
// back. Only the public half goes in.
binary::Node preKeyToNode(const keys::PreKey& key) {
  std::vector<binary::Node> children{binary::Node{"id", {}, BigEndian(key.KeyID, 3)},
                                     binary::Node{"value", {}, BytesOf(key.Pub.data(), key.Pub.size())}};
  if (key.Signature) {
    children.push_back(binary::Node{"signature", {}, BytesOf(key.Signature->data(), key.Signature->size())});
    return binary::Node{"skey", {}, std::move(children)};
  }
  return binary::Node{"key", {}, std::move(children)};
}

std::vector<binary::Node> preKeysToNodes(const std::vector<keys::PreKey>& keys) {
  std::vector<binary::Node> out;
  out.reserve(keys.size());
  for (const auto& k : keys) out.push_back(preKeyToNode(k));
  return out;
}

// Each field is checked for presence, then for being bytes, then for its exact length, so the
// indexing and memcpy below can't run past the buffer. The error names the first check that
// failed.
base::Result<keys::PreKey> nodeToPreKey(const binary::Node& node) {
  keys::PreKey key;
  auto [id, has_id] = node.GetOptionalChildByTag("id");
  if (!has_id) return base::Fail("prekey node doesn't contain ID tag");
  const auto* idb = id.Content.AsBytes();
  if (!idb) return base::Fail(fmt::format("prekey ID has unexpected content ({})", id.Content.TypeName()));
  if (idb->size() != 3)
    return base::Fail(fmt::format("prekey ID has unexpected number of bytes ({}, expected 3)", idb->size()));
  // The casts come before the shifts, which keeps the arithmetic unsigned; the bytes 1, 2, 3 give
  // 0x010203.
  key.KeyID = uint32_t((*idb)[0]) << 16 | uint32_t((*idb)[1]) << 8 | uint32_t((*idb)[2]);
  auto [value, has_value] = node.GetOptionalChildByTag("value");
  if (!has_value) return base::Fail("prekey node doesn't contain value tag");
  const auto* vb = value.Content.AsBytes();
  if (!vb) return base::Fail(fmt::format("prekey value has unexpected content ({})", value.Content.TypeName()));
  if (vb->size() != 32) {
    return base::Fail(fmt::format("prekey value has unexpected number of bytes ({}, expected 32)", vb->size()));
  }
  std::memcpy(key.Pub.data(), vb->data(), 32);
  // A signature child under a "key" is ignored, but a "skey" must have one. nodeToPreKeyBundle
  // relies on that when it dereferences Signature without a check.
  if (node.Tag == "skey") {
    auto [sig, has_sig] = node.GetOptionalChildByTag("signature");
    if (!has_sig) return base::Fail("prekey node doesn't contain signature tag");
    const auto* sb = sig.Content.AsBytes();
    if (!sb) return base::Fail(fmt::format("prekey signature has unexpected content ({})", sig.Content.TypeName()));
    if (sb->size() != 64) {
      return base::Fail(fmt::format("prekey signature has unexpected number of bytes ({}, expected 64)", sb->size()));
    }
    keys::Signature s;
    std::memcpy(s.data(), sb->data(), 64);
    key.Signature = s;
  }
  return key;
}

base::Result<PreKeyBundle> nodeToPreKeyBundle(uint32_t device_id, const binary::Node& node) {
  // Looked at first, so that a refusal is reported with the server's error node and not as a
  // missing registration id.
  if (auto [err, has_err] = node.GetOptionalChildByTag("error"); has_err) {
    return base::Fail(fmt::format("got error getting prekeys: {}", err.String()));
  }
  const auto* reg = ChildBytes(node, "registration");
  if (!reg || reg->size() != 4) return base::Fail("invalid registration ID in prekey response");
  PreKeyBundle b;
  b.RegistrationID =
      uint32_t((*reg)[0]) << 24 | uint32_t((*reg)[1]) << 16 | uint32_t((*reg)[2]) << 8 | uint32_t((*reg)[3]);
  b.DeviceID = device_id;
  auto [keys_node, has_keys] = node.GetOptionalChildByTag("keys");
  // The key fields may sit in a "keys" child or directly in the user node; the registration is
  // read from the user node in both cases.
  const binary::Node& src = has_keys ? keys_node : node;
  const auto* ident = ChildBytes(src, "identity");
  if (!ident || ident->size() != 32) return base::Fail("invalid identity key in prekey response");
  std::memcpy(b.IdentityKey.data(), ident->data(), 32);
  // A missing one-time key is normal and leaves both optionals empty, but a malformed one fails
  // the whole bundle.
  if (auto [key, has_key] = src.GetOptionalChildByTag("key"); has_key) {
    auto pk = nodeToPreKey(key);
    if (!pk) return base::Fail(base::Error("invalid prekey in prekey response: " + pk.error().What(), pk.error()));
    b.PreKeyID = pk->KeyID;
    b.PreKeyPublic = pk->Pub;
  }
  auto [skey, has_skey] = src.GetOptionalChildByTag("skey");
  // A missing signed key is decoded as an empty "skey", which fails at the ID check, so absence
  // and damage leave through the same error path.
  auto spk = nodeToPreKey(has_skey ? skey : binary::Node{"skey", {}, {}});
  if (!spk)
    return base::Fail(base::Error("invalid signed prekey in prekey response: " + spk.error().What(), spk.error()));
  b.SignedPreKeyID = spk->KeyID;
  b.SignedPreKeyPublic = spk->Pub;
  b.SignedPreKeySignature = *spk->Signature;
  return b;
}

PreKeys::PreKeys(Deps deps) : deps_(std::move(deps)) {}

// Doesn't inspect err, which is only logged: a step that fails once the context is done or the
// device deleted counts as stopped, whatever its error was.
bool PreKeys::stopped(const base::Context& ctx, const base::Error& err) const {
  const char* why = ctx.Done() ? "the connection closed" : deps_.store->Deleted() ? "the device was removed" : nullptr;
  if (!why) return false;
  deps_.log->Debugf("Stopped prekey upload as {}: {}", why, err.What());
  return true;
}

base::Result<int> PreKeys::ServerCount(const base::Context& ctx) {
  IqRequest q;
  q.Namespace = "encrypt";
  q.Type = "get";
  q.To = types::ServerJID();
  q.Content = std::vector<binary::Node>{binary::Node{"count", {}, {}}};
  auto resp = deps_.send_iq(ctx, std::move(q));
  if (!resp)
    return base::Fail(base::Error("failed to get prekey count on server: " + resp.error().What(), resp.error()));
  const binary::Node& count = resp->GetChildByTag("count");
  auto ag = count.AttrGetter();
  int64_t v = ag.Int("value");
  if (!ag.OK()) return base::Fail(ag.Error());
  return static_cast<int>(v);
}

void PreKeys::Upload(const base::Context& ctx, bool initial) {
  // Held through the network calls as well, so a second caller waits here and then reads the time
  // the first one stored.
  base::MutexLock g(upload_lock_);
  int64_t last = last_upload_.load();
  if (last != 0 && deps_.clock->Now() - (base::Time{} + std::chrono::nanoseconds(last)) < PreKeyRaceWindow) {
    // A failed count doesn't cancel the upload unless the connection or the device is gone. With
    // 50 keys on the server the upload is dropped, with 49 it goes ahead; an initial upload passes
    // the same check.
    auto count = ServerCount(ctx);
    if (!count && stopped(ctx, count.error())) return;
    if (count && *count >= static_cast<int>(WantedPreKeyCount)) {
      deps_.log->Debugf("Canceling prekey upload request due to likely race condition");
      return;
    }
  }
  auto store = deps_.store->PreKeys();
  if (!store) {
    deps_.log->Errorf("Failed to get prekeys to upload: {}", "the device has no pre-key store");
    return;
  }
  auto keys = store->GetOrGenPreKeys(ctx, initial ? InitialPreKeyCount : WantedPreKeyCount);
  if (!keys) {
    if (stopped(ctx, keys.error())) return;
    deps_.log->Errorf("Failed to get prekeys to upload: {}", keys.error().What());
    return;
  }
  // This also guards keys->back() below, which is undefined on an empty list.
  if (keys->empty()) {
    // Nothing to offer; an empty list would only be refused.
    deps_.log->Errorf("Failed to get prekeys to upload: {}", "the store gave no keys");
    return;
  }
  deps_.log->Infof("Uploading {} new prekeys to server", keys->size());
  IqRequest q;
  q.Namespace = "encrypt";
  q.Type = "set";
  q.To = types::ServerJID();
  q.Content = std::vector<binary::Node>{
      registrationNode(deps_.store->RegistrationID),
      binary::Node{"type", {}, binary::Bytes{keys::DjbType}},
      binary::Node{"identity", {}, BytesOf(deps_.store->IdentityKey.Pub.data(), 32)},
      binary::Node{"list", {}, preKeysToNodes(*keys)},
      preKeyToNode(deps_.store->SignedPreKey),
  };
  if (auto resp = deps_.send_iq(ctx, std::move(q)); !resp) {
    if (stopped(ctx, resp.error())) return;
    deps_.log->Errorf("Failed to send request to upload prekeys: {}", resp.error().What());
    return;
  }
  deps_.log->Debugf("Got response to uploading prekeys");
  // Done only once the server has answered without an error, so keys whose upload failed aren't
  // marked. The last key's id stands for the whole batch, so keep the list in the order the store
  // gave it.
  if (auto st = store->MarkPreKeysAsUploaded(ctx, keys->back().KeyID); !st) {
    if (stopped(ctx, st.error())) return;
    deps_.log->Warnf("Failed to mark prekeys as uploaded: {}", st.error().What());
    return;
  }
  // Reached only when both the upload and the marking worked; after an earlier return the old time
  // stays, and the next call isn't held back by this one.
  last_upload_ = (deps_.clock->Now() - base::Time{}).count();
  deps_.uploaded->Raise();
}

base::Result<std::map<types::JID, PreKeyResp>> PreKeys::Fetch(const base::Context& ctx,
                                                              const std::vector<types::JID>& users) {
  std::vector<binary::Node> user_nodes;
  user_nodes.reserve(users.size());
  for (const auto& u : users) user_nodes.push_back(binary::Node{"user", {{"jid", u}, {"reason", "identity"}}, {}});
  IqRequest q;
  q.Namespace = "encrypt";
  q.Type = "get";
  q.To = types::ServerJID();
  q.Content = std::vector<binary::Node>{binary::Node{"key", {}, std::move(user_nodes)}};
  auto resp = deps_.send_iq(ctx, std::move(q));
  if (!resp) return base::Fail(base::Error("failed to send prekey request: " + resp.error().What(), resp.error()));
  if (resp->GetChildren().empty()) return base::Fail("got empty response to prekey request");
  const binary::Node& list = resp->GetChildByTag("list");
  std::map<types::JID, PreKeyResp> out;
  for (const auto& child : list.GetChildren()) {
    if (child.Tag != "user") continue;
    types::JID jid = child.AttrGetter().OptionalJIDOrEmpty("jid");
    // A decode failure stays with its user and the loop goes on. The device id is taken from the
    // JID, as the decoder doesn't read one from the node.
    auto bundle = nodeToPreKeyBundle(jid.Device, child);
    PreKeyResp r;
    if (bundle)
      r.bundle = *bundle;
    else
      r.err = bundle.error();
    // Should a JID appear twice, the later child replaces the earlier one.
    out[jid] = std::move(r);
  }
  return out;
}

std::optional<std::map<types::JID, std::optional<PreKeyBundle>>> PreKeys::FetchNoError(
    const base::Context& ctx, const std::vector<types::JID>& users) {
  if (users.empty()) return std::nullopt;
  auto resp = Fetch(ctx, users);
  if (!resp) {
    std::string list;
    for (size_t i = 0; i < users.size(); i++) list += (i ? " " : "") + users[i].String();
    deps_.log->Warnf("Failed to fetch prekeys for [{}] with no existing session: {}", list, resp.error().What());
    return std::nullopt;
  }
  std::map<types::JID, std::optional<PreKeyBundle>> out;
  for (const auto& u : users) {
    auto it = resp->find(u);
    if (it != resp->end() && it->second.err) {
      deps_.log->Warnf("Failed to fetch prekey for {}: {}", u.String(), it->second.err.What());
      continue;
    }
    // A user the answer doesn't mention gets an entry holding nullopt, unlike one with an error,
    // which gets no entry. Asked for A, B and C, with a bundle for A, an error for B and nothing
    // for C, the map holds A with its bundle and C with nullopt.
    out[u] = it != resp->end() ? it->second.bundle : std::nullopt;
  }
  return out;
}

store::PreKeyBundle ToStoreBundle(const PreKeyBundle& b) {
  store::PreKeyBundle out;
  out.RegistrationID = b.RegistrationID;
  out.DeviceID = b.DeviceID;
  // Both halves must be there; otherwise out.PreKey keeps its default.
  if (b.PreKeyID && b.PreKeyPublic) {
    keys::PreKey pk;
    pk.KeyID = *b.PreKeyID;
    pk.Pub = *b.PreKeyPublic;
    out.PreKey = pk;
  }
  out.SignedPreKey.KeyID = b.SignedPreKeyID;
  out.SignedPreKey.Pub = b.SignedPreKeyPublic;
  out.SignedPreKey.Signature = b.SignedPreKeySignature;
  out.IdentityKey = b.IdentityKey;
  return out;
}

}  // namespace corvimbel
