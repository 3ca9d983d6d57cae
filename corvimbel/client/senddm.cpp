// One-to-one sending: the message is encrypted once for every device of the recipient
// and for every other device of the own account, and all ciphertexts travel in one
// stanza. The Signal state of this device is changed only under the client's Signal
// lock, which covers load, encrypt and write-back of the sessions, so a decryption
// running at the same time never has its session overwritten by a stale copy; the
// pre-key bundles are fetched before the lock is taken, and the lock is never held
// while the server's answer is awaited.
#include <fmt/format.h>

#include <set>

#include "corvimbel/client/internal.h"
#include "corvimbel/client/msgstanza.h"
#include "corvimbel/client/prekeys.h"
#include "corvimbel/client/privacytoken.h"
#include "corvimbel/client/send.h"
#include "corvimbel/client/usync.h"
#include "corvimbel/store/signal.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace corvimbel {

using binary::Node;
using types::JID;

// Shared error value. encryptMessageForDevice extends its text with the Signal address and passes
// this value along, so the failure names the device.
const base::Error ErrNoSignalSession("can't encrypt message for device: no signal session established");

namespace {

// The device this client runs as: never sent to.
bool IsSelf(const JID& device, const std::optional<JID>& own_id, const JID& own_lid) {
  // Both comparisons take the whole JID, device part included, so sibling devices of the same
  // account still get their copy. The zero check keeps an unset LID from matching a zero JID.
  return (own_id && device == *own_id) || (!own_lid.IsZero() && device == own_lid);
}

}  // namespace

// Builds the stanza for one recipient and returns its data with the participant hash. The caller
// must not hold signal_lock_: encryptMessageForDevices takes it twice and fetches bundles in
// between without it.
base::Result<Sender::SentStanza> Sender::sendDM(const base::Context& ctx, const JID& own_id, const JID& to,
                                                const std::string& id, const E2EMessage& message, SendTimings& timings,
                                                const StanzaExtras& extras) {
  auto start = clock_->Now();
  auto marshalled = marshalMessage(to, &message);
  timings.Marshal = clock_->Now() - start;
  if (!marshalled) return base::Fail(marshalled.error());
  std::string plaintext = marshalled->Plaintext;
  // For this one bot the recipient plaintext is replaced by the output of encrypt_wasa_message.
  // marshalled->Plaintext stays as it was, and the reporting token below is computed from that.
  if (to == types::NewJID("1807055946647697", types::BotServer)) {
    auto wasa = deps_.encrypt_wasa_message(ctx, id, message, to);
    if (!wasa) return base::Fail(wasa.error());
    plaintext = std::move(*wasa);
  }
  // Two accounts, not devices: get_user_devices expands them. The own account is listed so that
  // the user's other devices receive the message too.
  std::vector<JID> participants{to, own_id.ToNonAD()};
  auto prepared = prepareMessageNode(ctx, to, id, message, participants, plaintext, marshalled->OwnDevicePlaintext,
                                     timings, extras);
  if (!prepared) return base::Fail(prepared.error());
  SentStanza out;
  // The hash covers the full device list, including this device if it was listed and any device
  // whose encryption failed, so it can count more devices than the stanza has ciphertexts.
  out.PHash = participantListHashV2(prepared->AllDevices);

  std::vector<Node> children = prepared->Node.GetChildren();
  if (opts_.SendReportingTokens && !IsReactionLike(message) && message.has_messagecontextinfo() &&
      message.messagecontextinfo().has_messagesecret()) {
    children.push_back(getMessageReportingToken(marshalled->Plaintext, message, id, own_id, to));
  }
  // A failed token lookup does not stop the send. An error, no token and an empty token all lead
  // to the cstoken attempt, so the stanza carries at most one of the two, and possibly neither.
  auto tc = deps_.ensure_tc_token(ctx, to);
  if (!tc) log_->Warnf("Failed to get privacy token for {}: {}", to.String(), tc.error().What());
  if (tc && *tc && !(*tc)->empty()) {
    children.push_back(Node{"tctoken", {}, ToBytes(**tc)});
  } else if (auto cs = deps_.generate_cs_token(ctx, to); cs && !cs->empty()) {
    children.push_back(Node{"cstoken", {}, ToBytes(*cs)});
  }
  Node stanza{prepared->Node.Tag, prepared->Node.Attrs, std::move(children)};

  auto data = writeMessageStanza(ctx, stanza, timings);
  if (!data) return base::Fail(data.error());
  out.Data = std::move(*data);

  // Runs after the stanza was written, so a failed write returns before a new token is issued. The
  // last-issue time is looked up under the resolved storage address, while the chat check uses the
  // original recipient.
  JID token_addr = deps_.resolve_tc_token_storage_lid(ctx, to);
  if (shouldSendTCTokenInChatAction(to) && shouldSendNewTCToken(deps_.tc_token_sender_ts(token_addr), clock_->Now())) {
    deps_.issue_privacy_token_and_save(token_addr, clock_->Now());
  }
  return out;
}

// Resolves the accounts to devices, encrypts for them and wraps the result in a "message" node.
// The device list is returned as well, because the caller hashes it.
base::Result<Sender::PreparedMessage> Sender::prepareMessageNode(const base::Context& ctx, const JID& to,
                                                                 const std::string& id, const E2EMessage& message,
                                                                 const std::vector<JID>& participants,
                                                                 const std::string& plaintext,
                                                                 const std::optional<std::string>& own_plaintext,
                                                                 SendTimings& timings, const StanzaExtras& extras) {
  auto start = clock_->Now();
  auto devices = deps_.get_user_devices(ctx, participants);
  timings.Devices = clock_->Now() - start;
  if (!devices) return base::Fail(base::Wrap("failed to get device list", devices.error()));
  // Hosted devices are dropped for groups before anything uses the list, so the encryption and the
  // returned AllDevices agree. One-to-one sends keep them.
  if (to.Server == types::GroupServer) {
    std::erase_if(*devices,
                  [](const JID& d) { return d.Server == types::HostedServer || d.Server == types::HostedLIDServer; });
  }

  std::string type = getTypeFromMessage(message);
  binary::Attrs attrs{{"id", id}, {"type", type}, {"to", to}};
  if (!extras.RecipientPN.IsZero()) attrs["peer_recipient_pn"] = extras.RecipientPN;
  if (!extras.AddressingMode.empty()) attrs["addressing_mode"] = extras.AddressingMode;
  std::string edit = getEditAttribute(message);
  if (!edit.empty()) attrs["edit"] = edit;

  binary::Attrs enc_attrs;
  // The media type is attached only when a separate plaintext for the own devices was passed in.
  if (own_plaintext) {
    if (std::string media = getMediaTypeFromMessage(message); !media.empty()) enc_attrs["mediatype"] = media;
  }
  // These attributes go on the inner "enc" nodes, not on the message. A reaction, an edit or a
  // poll update gets decrypt-fail="hide"; an ordinary unedited text gets no such attribute.
  if (!edit.empty() || type == "reaction" || message.has_pollupdatemessage()) enc_attrs["decrypt-fail"] = "hide";

  start = clock_->Now();
  auto enc = encryptMessageForDevices(ctx, *devices, id, enc_attrs, plaintext, own_plaintext);
  timings.DeviceEncrypt = clock_->Now() - start;
  if (!enc) return base::Fail(enc.error());

  std::optional<Node> identity;
  if (enc->IncludeIdentity) {
    auto n = makeDeviceIdentityNode();
    if (!n) return base::Fail(n.error());
    identity = std::move(*n);
  }
  Node participants_node{"participants", {}, std::move(enc->Nodes)};
  // Must run before the return statement, which moves attrs into the message node.
  auto content = getMessageContent(std::move(participants_node), message, attrs, identity, extras.BotNode,
                                   extras.MetaNode, extras.ExtraNodes);
  return PreparedMessage{Node{"message", std::move(attrs), std::move(content)}, std::move(*devices)};
}

// Returns one "to" node per device that could be encrypted for. A failure on a single device is
// logged and skipped, so success may mean fewer nodes than devices, or none; failures of the LID
// lookup or the session store end the whole call.
base::Result<Sender::EncryptedDevices> Sender::encryptMessageForDevices(
    const base::Context& ctx, const std::vector<JID>& devices, const std::string& id, const binary::Attrs& enc_attrs,
    const std::string& plaintext, const std::optional<std::string>& own_plaintext) {
  std::optional<JID> own_id = store_->ID();
  JID own_lid = store_->GetLID();

  std::vector<JID> pns;
  for (const auto& d : devices) {
    if (d.Server == types::DefaultUserServer) pns.push_back(d);
  }
  std::unordered_map<JID, JID> lid_map;
  // A device without a LID store fails here only if a phone-number device is listed; a list of LID
  // devices passes without it.
  if (!pns.empty()) {
    auto lids = store_->LIDs();
    if (!lids)
      return base::Fail(base::Wrap("failed to fetch LID mappings", base::Error("the device has no LID store")));
    auto got = lids->GetManyLIDsForPNs(ctx, pns);
    if (!got) return base::Fail(base::Wrap("failed to fetch LID mappings", got.error()));
    lid_map = std::move(*got);
  }

  // The address every device is encrypted under: a phone-number device whose LID is
  // known is encrypted under its LID device, though "to" keeps it as listed.
  struct Target {
    JID wire, enc;
    std::string key;
  };
  std::vector<Target> targets;
  std::vector<std::pair<JID, JID>> migrations;
  for (const auto& d : devices) {
    if (IsSelf(d, own_id, own_lid)) continue;
    Target t{d, d, {}};
    if (d.Server == types::DefaultUserServer) {
      // The mapping is looked up by account first, then by the exact device. Either way the listed
      // device number is put on the LID: device 3 of a mapped phone number becomes device 3 of
      // that LID. A zero LID counts as unknown and leaves the phone-number address in use.
      if (auto it = lid_map.find(d.ToNonAD()); it != lid_map.end() && !it->second.IsZero()) {
        t.enc = it->second;
        t.enc.Device = d.Device;
        migrations.emplace_back(d, t.enc);
      } else if (auto it2 = lid_map.find(d); it2 != lid_map.end() && !it2->second.IsZero()) {
        t.enc = it2->second;
        t.enc.Device = d.Device;
        migrations.emplace_back(d, t.enc);
      }
    }
    t.key = store::NewSignalAddress(t.enc).String();
    targets.push_back(std::move(t));
  }
  std::vector<std::string> keys;
  keys.reserve(targets.size());
  for (const auto& t : targets) keys.push_back(t.key);

  // First pass, under the lock only for the store: move sessions to their LID address
  // and learn which devices have none, so their bundles can be fetched without the lock.
  std::map<std::string, bool> found_before;
  {
    base::MutexLock signal_lock(signal_lock_);
    // Migration has to come before the read below, since the keys already name the LID addresses;
    // otherwise a session still stored under the phone number would look missing.
    for (const auto& [pn, lid] : migrations) deps_.migrate_session_store(ctx, pn, lid);
    auto cached = store_->WithCachedSessions(ctx, keys);
    if (!cached) return base::Fail(base::Wrap("failed to prefetch sessions", cached.error()));
    found_before = std::move(cached->Found);
  }
  std::vector<JID> need_bundle;
  for (const auto& t : targets) {
    auto it = found_before.find(t.key);
    // No entry and an entry of false both mean that there is no session.
    if (it == found_before.end() || !it->second) need_bundle.push_back(t.enc);
  }
  std::map<JID, std::optional<PreKeyBundle>> bundles;
  if (!need_bundle.empty()) {
    // A failed fetch leaves the map empty. Devices with a session are still served, and those
    // without one fail singly in the loop below.
    if (auto got = deps_.fetch_pre_keys_no_error(ctx, need_bundle)) bundles = std::move(*got);
  }

  // Second pass: load, encrypt and write back under one hold of the lock. The
  // sessions are read again here, so a decryption that ran while the bundles were
  // fetched is not undone by a stale copy.
  base::MutexLock signal_lock(signal_lock_);
  auto cached = store_->WithCachedSessions(ctx, keys);
  if (!cached) return base::Fail(base::Wrap("failed to prefetch sessions", cached.error()));
  store::SignalContext sctx(ctx, cached->Cache);
  EncryptedDevices out;
  for (const auto& t : targets) {
    bool own_device = own_plaintext && ((own_id && t.wire.User == own_id->User) || t.wire.User == own_lid.User);
    const std::string& pt = own_device ? *own_plaintext : plaintext;
    std::optional<PreKeyBundle> bundle;
    // Found is the fresh result of the second read. If a session appeared while the bundles were
    // fetched, the bundle is ignored and that session is used instead of being replaced.
    if (auto it = cached->Found.find(t.key); it == cached->Found.end() || !it->second) {
      if (auto b = bundles.find(t.enc); b != bundles.end()) bundle = b->second;
    }
    auto node = encryptMessageForDeviceAndWrap(sctx, pt, bundle, enc_attrs, &cached->Found, t.wire, t.enc);
    if (!node) {
      log_->Warnf("Failed to encrypt {} for {}: {}", id, t.wire.String(), node.error().What());
      // Once the context is done the send is given up rather than continued with a shortened
      // device list. This return comes before PutCachedSessions.
      if (ctx.Done()) return base::Fail(node.error());
      continue;
    }
    if (node->IsPreKey) out.IncludeIdentity = true;
    out.Nodes.push_back(std::move(node->Node));
  }
  // The nodes are handed out only after the sessions are saved. Encrypting advances a session, so
  // sending ciphertexts whose new state was lost would let a later message reuse the same keys.
  if (auto st = store_->PutCachedSessions(sctx); !st) {
    return base::Fail(base::Wrap("failed to save cached sessions", st.error()));
  }
  return out;
}

// The two addresses may differ: wire_identity goes into the "jid" attribute, while
// encryption_identity selects the session. For a mapped phone-number device these are the phone
// number and the LID.
base::Result<Sender::EncryptedNode> Sender::encryptMessageForDeviceAndWrap(
    const store::SignalContext& sctx, const std::string& plaintext, const std::optional<PreKeyBundle>& bundle,
    const binary::Attrs& enc_attrs, const std::map<std::string, bool>* known_sessions, const JID& wire_identity,
    const JID& encryption_identity) {
  auto enc = encryptMessageForDevice(sctx, plaintext, bundle, enc_attrs, known_sessions, encryption_identity);
  if (!enc) return base::Fail(enc.error());
  return EncryptedNode{Node{"to", {{"jid", wire_identity}}, std::vector<Node>{std::move(enc->Node)}}, enc->IsPreKey};
}

// With a bundle a session is set up first; without one it must already exist. known_sessions may
// be null or lack the address, and then the store is asked.
base::Result<Sender::EncryptedNode> Sender::encryptMessageForDevice(
    const store::SignalContext& sctx, const std::string& plaintext, const std::optional<PreKeyBundle>& bundle,
    const binary::Attrs& enc_attrs, const std::map<std::string, bool>* known_sessions, const JID& to) {
  store::SignalAddress addr = store::NewSignalAddress(to);
  if (bundle) {
    if (auto st = processPreKeyBundle(sctx, *bundle, to); !st) return base::Fail(st.error());
  } else {
    std::string key = addr.String();
    bool exists = false;
    // With a null map the iterator is default-built and never compared, because the next condition
    // tests the pointer first.
    auto it = known_sessions ? known_sessions->find(key) : decltype(known_sessions->end()){};
    if (known_sessions && it != known_sessions->end()) {
      exists = it->second;
    } else {
      auto has = store::ContainsSession(*store_, sctx, addr);
      if (!has) return base::Fail(has.error());
      exists = *has;
    }
    if (!exists) {
      return base::Fail(base::Error(fmt::format("{} with {}", ErrNoSignalSession.What(), key), ErrNoSignalSession));
    }
  }
  auto ct = store::EncryptMessage(*store_, sctx, addr, padMessage(plaintext));
  if (!ct) return base::Fail(base::Wrap("cipher encryption failed", ct.error()));
  bool pkmsg = ct->type == store::Ciphertext::PreKey;
  binary::Attrs attrs{{"v", "2"}, {"type", pkmsg ? "pkmsg" : "msg"}};
  // Applied last, so an entry named "v" or "type" in enc_attrs would override the values set
  // above.
  for (const auto& [k, v] : enc_attrs) attrs[k] = v;
  // IsPreKey is not the same as type "pkmsg": with MessengerConfig set it stays false, so
  // prepareMessageNode adds no device identity node.
  return EncryptedNode{Node{"enc", std::move(attrs), ToBytes(ct->data)}, pkmsg && !opts_.MessengerConfig};
}

// Sets up a session from a bundle, with at most one retry. The caller must hold signal_lock_, as
// encryptMessageForDevices does, because session state changes here.
base::Status Sender::processPreKeyBundle(const store::SignalContext& sctx, const PreKeyBundle& bundle,
                                         const types::JID& to) {
  log_->Debugf("Processing prekey bundle for {}", to.String());
  store::SignalAddress addr = store::NewSignalAddress(to);
  store::PreKeyBundle b = ToStoreBundle(bundle);
  auto st = store::ProcessPreKeyBundle(*store_, sctx, addr, b);
  // Only an untrusted identity is retried, and only with AutoTrustIdentity on. The stored identity
  // is cleared first, since the retry would otherwise meet the same conflict. With the option off
  // the error is returned, and encryptMessageForDevices skips that device.
  if (!st && opts_.AutoTrustIdentity && st.error().Is(store::ErrUntrustedIdentity)) {
    log_->Warnf("Got {} error while trying to process prekey bundle for {}, clearing stored identity and retrying",
                st.error().What(), to.String());
    if (auto cl = deps_.clear_untrusted_identity(sctx.ctx, to); !cl) {
      return base::Fail(base::Wrap("failed to clear untrusted identity", cl.error()));
    }
    st = store::ProcessPreKeyBundle(*store_, sctx, addr, b);
  }
  // Reached by a first failure that was not retried and by a failed retry alike.
  if (!st) return base::Fail(base::Wrap("failed to process prekey bundle", st.error()));
  return base::Ok();
}

}  // namespace corvimbel
