// Linking this device to an account by QR code: the server's pair-device query gives
// the codes, the phone's scan gives pair-success, which is checked, countersigned,
// stored and confirmed. Also the rotation of the pairing secret the codes carry.
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <cstring>

#include "base/encoding.h"
#include "base/hash.h"
#include "base/rand.h"
#include "corvimbel/client/internal.h"
#include "corvimbel/client/pair.h"
#include "corvimbel/events/events.h"
#include "corvimbel/store/clientpayload.h"
#include "waCompanionReg/WACompanionReg.pb.h"

namespace corvimbel {

namespace {

// Answers the server's two pairing queries and takes the device from unpaired to linked. HandleIQ
// routes pair-device to handlePairDevice, which turns refs into QR codes carrying the store's
// current pairing secret, and pair-success to handlePairSuccess, which copies the fields out and
// runs handlePair as a client task. handlePair verifies from the outside in, first the HMAC under
// that same secret and then the account signature, and writes to the store only after both hold
// and the callback agrees. The secret in the store must therefore still be the one the scanned
// code carried. rotateADVSecret replaces it and announces the change.
const base::Error ErrPairInvalidDeviceIdentityHMAC("invalid device identity HMAC in pair success message");
// Returned when the account signature does not verify; at that point our own device signature has
// not been made yet.
const base::Error ErrPairInvalidDeviceSignature("invalid device signature in pair success message");
// Stays local: the phone is sent only the generic 500 "internal-error" for this case.
const base::Error ErrPairRejectedLocally("local PrePairCallback rejected pairing");

// The size is passed explicitly, so zero bytes inside a signature are kept.
std::string Raw(const keys::Signature& s) { return std::string(reinterpret_cast<const char*>(s.data()), s.size()); }

// A device address we can log in with: a user on the phone-number server.
bool UsableDeviceJID(const types::JID& jid) { return jid.Server == types::DefaultUserServer && !jid.User.empty(); }
// The same test for the hidden-user server; handlePair needs both addresses, so a phone-number
// address without a LID is refused.
bool UsableLID(const types::JID& lid) { return lid.Server == types::HiddenUserServer && !lid.User.empty(); }

}  // namespace

// The signed message is prefix, details and our identity public key joined without separators, so
// a signature made for another device's identity key does not verify here. The details go in as
// the bytes received, since serializing a parsed protobuf again need not give the same bytes.
bool verifyAccountSignature(const WAAdv::ADVSignedDeviceIdentity& identity, const keys::KeyPair& ikp,
                            const std::string& prefix) {
  // The length test has to come first: the memcpy below reads exactly 32 bytes whatever the field
  // holds. A 33-byte key, for example one with a type byte in front, is rejected here rather than
  // trimmed.
  if (identity.accountsignaturekey().size() != 32 || identity.accountsignature().size() != 64) return false;
  std::string msg = prefix + identity.details() + Raw(ikp.Pub);
  keys::Key account_key;
  std::memcpy(account_key.data(), identity.accountsignaturekey().data(), 32);
  return keys::VerifySignature(account_key, msg, identity.accountsignature());
}

// Uses the layout that verifyAccountSignature checks, with the account key appended, which ties
// our signature to that account. The identity must still hold its account signature key when this
// runs, so handlePair clears the field only later.
keys::Signature generateDeviceSignature(const WAAdv::ADVSignedDeviceIdentity& identity, const keys::KeyPair& ikp,
                                        const std::string& prefix) {
  std::string msg = prefix + identity.details() + Raw(ikp.Pub) + identity.accountsignaturekey();
  return keys::SignMessage(ikp.Priv, msg);
}

Pairing::Pairing(Deps deps) : deps_(std::move(deps)) {}

// Only a node with exactly one child that comes from the server's own JID is handled; anything
// else is dropped without a reply or a log line.
void Pairing::HandleIQ(const base::Context& ctx, const binary::Node& node) {
  const auto* children = node.Content.AsNodes();
  if (!children || children->size() != 1) return;
  auto from = node.Attrs.find("from");
  if (from == node.Attrs.end() || !from->second.AsJID() || *from->second.AsJID() != types::ServerJID()) return;
  const binary::Node& child = (*children)[0];
  if (child.Tag == "pair-device") {
    handlePairDevice(ctx, node);
  } else if (child.Tag == "pair-success") {
    handlePairSuccess(ctx, node);
  }
}

// Acknowledges the request first, then builds the codes. A failed acknowledgement is only logged,
// and the codes are still dispatched.
void Pairing::handlePairDevice(const base::Context& ctx, const binary::Node& node) {
  deps_.set_paired(false);
  const binary::Node& pair_device = node.GetChildByTag("pair-device");
  binary::Attrs ack{{"type", "result"}};
  if (auto it = node.Attrs.find("from"); it != node.Attrs.end()) ack["to"] = it->second;
  if (auto it = node.Attrs.find("id"); it != node.Attrs.end()) ack["id"] = it->second;
  if (auto st = deps_.send_node(ctx, binary::Node{"iq", std::move(ack), {}}); !st) {
    deps_.log->Warnf("Failed to send acknowledgement for pair-device request: {}", st.error().What());
  }
  events::QR evt;
  const auto& refs = pair_device.GetChildren();
  // A bad child costs only its own code. With children ref, other, ref the event carries two codes
  // in the order of the refs; with no usable ref it is still dispatched, with an empty list.
  for (size_t i = 0; i < refs.size(); i++) {
    const auto& ref = refs[i];
    if (ref.Tag != "ref") {
      deps_.log->Warnf("pair-device node contains unexpected child tag {} at index {}", ref.Tag, i);
      continue;
    }
    const auto* b = ref.Content.AsBytes();
    if (!b) {
      deps_.log->Warnf("pair-device node contains unexpected child content type {} at index {}", ref.Content.TypeName(),
                       i);
      continue;
    }
    evt.Codes.push_back(makeQRData(std::string(b->begin(), b->end())));
  }
  deps_.dispatch(std::move(evt));
}

// The part after '#' is five comma-separated fields in a fixed order: ref, Noise public key,
// identity public key, pairing secret, client type. Base64 has no comma in its alphabet, so the
// encoded keys cannot split a field; the ref is inserted as received. The secret is read at this
// moment, so a code built earlier does not follow a later change.
std::string Pairing::makeQRData(const std::string& ref) const {
  return fmt::format("https://{}/settings/linked_devices#{},{},{},{},{}", deps_.opts->QRLinkHost, ref,
                     base::Base64Encode(Raw(deps_.store->NoiseKey.Pub)),
                     base::Base64Encode(Raw(deps_.store->IdentityKey.Pub)),
                     base::Base64Encode(deps_.store->AdvSecretKey()), getQRClientType());
}

// Three sources in order of precedence: the configured option, the platform type in the device
// properties, then the user agent's platform. With CHROME in the properties the result is "1" even
// if the user agent says MACOS; the user agent counts only for platform types the first switch
// does not list.
std::string Pairing::getQRClientType() const {
  if (!deps_.opts->QRClientType.empty()) return deps_.opts->QRClientType;
  using P = WACompanionReg::DeviceProps;
  switch (store::DeviceProps().platformtype()) {
    case P::CHROME:
      return "1";
    case P::EDGE:
      return "2";
    case P::FIREFOX:
      return "3";
    case P::IE:
      return "4";
    case P::OPERA:
      return "5";
    case P::SAFARI:
      return "6";
    case P::UWP:
      return "8";
    case P::ANDROID_PHONE:
      return "e";
    // Leaves the first switch so that the user agent decides, with "0" as the last resort.
    default:
      break;
  }
  using UA = WAWebProtobufsWa6::ClientPayload::UserAgent;
  switch (store::BaseClientPayload().useragent().platform()) {
    case UA::WEB:
      return "9";
    case UA::MACOS:
      return "c";
    default:
      return "0";
  }
}

// Reads what handlePair needs on the calling thread and leaves the checking and storing to a task.
// The server time is taken before the id check, so it is passed on even for a node that is then
// ignored.
void Pairing::handlePairSuccess(const base::Context& ctx, const binary::Node& node) {
  auto ag = node.AttrGetter();
  base::Time t = ag.OptionalUnixTime("t");
  deps_.set_server_time(t);
  auto id_attr = node.Attrs.find("id");
  if (id_attr == node.Attrs.end() || !id_attr->second.AsString()) {
    // Every answer names the request; without its id the phone cannot be told anything.
    deps_.log->Warnf("Ignoring pair-success without a request id: {}", node.String());
    return;
  }
  std::string req_id = *id_attr->second.AsString();
  const binary::Node& ps = node.GetChildByTag("pair-success");
  // A device-identity without byte content becomes an empty string here; judging it is left to
  // handlePair, which can answer the phone with an error.
  const auto* ident = ps.GetChildByTag("device-identity").Content.AsBytes();
  std::string device_identity = ident ? std::string(ident->begin(), ident->end()) : std::string();
  std::string business_name = ps.GetChildByTag("biz").AttrGetter().OptionalString("name");
  const binary::Node& dev = ps.GetChildByTag("device");
  types::JID jid = dev.AttrGetter().OptionalJIDOrEmpty("jid");
  types::JID lid = dev.AttrGetter().OptionalJIDOrEmpty("lid");
  std::string platform = ps.GetChildByTag("platform").AttrGetter().OptionalString("name");
  // The properties are only handed on in the result events and play no part in the checks, so a
  // parse failure is logged and pairing goes on. Shared ownership lets the task and the events use
  // the same object.
  auto props = std::make_shared<WACompanionReg::ClientPairingProps>();
  if (const auto* pb = ps.GetChildByTag("client-props").Content.AsBytes()) {
    if (!props->ParseFromArray(pb->data(), static_cast<int>(pb->size()))) {
      deps_.log->Warnf("Failed to parse client pairing props: {}", ErrProtoParse.What());
    }
  }
  // Everything is captured by value because the node is only a reference and may be gone when the
  // task runs. The captured this relies on the client's destructor joining its tasks.
  deps_.go([this, ctx, device_identity, req_id, business_name, platform, jid, lid, props] {
    auto st = handlePair(ctx, device_identity, req_id, business_name, platform, jid, lid);
    if (!st) {
      deps_.log->Errorf("Failed to pair device: {}", st.error().What());
      // Disconnecting comes before the dispatch, so handlers of PairError run after the disconnect
      // call has returned.
      deps_.disconnect();
      deps_.dispatch(events::PairError{jid, lid, business_name, platform, props, st.error()});
      return;
    }
    deps_.log->Infof("Successfully paired {}", deps_.store->GetJID().String());
    // The telemetry runs as its own task, so the PairSuccess handlers do not wait for it.
    deps_.go([this] { deps_.send_unified_session(); });
    deps_.dispatch(events::PairSuccess{jid, lid, business_name, platform, props});
  });
}

// Failures before SetAccount leave the store untouched, those up to Save are undone field by
// field, and those after Save delete the stored device. Each failure apart from that of sending
// the confirmation itself is also reported to the phone.
base::Status Pairing::handlePair(const base::Context& ctx, const std::string& device_identity_bytes,
                                 const std::string& req_id, const std::string& business_name,
                                 const std::string& platform, const types::JID& jid, const types::JID& lid) {
  // An address we could not log in with would make every later connect fail; refuse
  // before anything is kept.
  if (!UsableDeviceJID(jid) || !UsableLID(lid)) {
    sendPairError(ctx, req_id, 500, "internal-error");
    return base::Fail(fmt::format("pair success message has no usable device address (jid {:?}, lid {:?})",
                                  jid.String(), lid.String()));
  }
  WAAdv::ADVSignedDeviceIdentityHMAC container;
  if (!container.ParseFromString(device_identity_bytes)) {
    sendPairError(ctx, req_id, 500, "internal-error");
    return base::Fail(
        PairProtoError{"failed to parse device identity container in pair success message", ErrProtoParse}.AsError());
  }
  // The account type lies outside the details the HMAC covers, but it selects the prefix that goes
  // into the MAC. Changing the type alone therefore makes the comparison below fail.
  bool hosted_account = container.accounttype() == WAAdv::HOSTED;
  std::string mac =
      base::HMACSHA256(deps_.store->AdvSecretKey(),
                       (hosted_account ? deps_.opts->SignaturePrefixes[HostedAccountSignaturePrefix] : std::string()) +
                           container.details());
  // Sizes are compared first because CRYPTO_memcmp reads mac.size() bytes from both buffers: a
  // 31-byte hmac field against our 32 bytes fails without the read. CRYPTO_memcmp takes the same
  // time wherever the bytes differ.
  if (mac.size() != container.hmac().size() || CRYPTO_memcmp(mac.data(), container.hmac().data(), mac.size()) != 0) {
    deps_.log->Warnf("Invalid HMAC from pair success message");
    sendPairError(ctx, req_id, 401, "hmac-mismatch");
    return base::Fail(ErrPairInvalidDeviceIdentityHMAC);
  }
  // The inner messages are parsed only once the HMAC over their raw bytes has matched.
  WAAdv::ADVSignedDeviceIdentity identity;
  if (!identity.ParseFromString(container.details())) {
    sendPairError(ctx, req_id, 500, "internal-error");
    return base::Fail(
        PairProtoError{"failed to parse signed device identity in pair success message", ErrProtoParse}.AsError());
  }
  WAAdv::ADVDeviceIdentity details;
  if (!details.ParseFromString(identity.details())) {
    sendPairError(ctx, req_id, 500, "internal-error");
    return base::Fail(
        PairProtoError{"failed to parse device identity details in pair success message", ErrProtoParse}.AsError());
  }
  // This comes from the device type in the innermost details, a different field from the
  // container's account type used for the HMAC, so the two can select differently.
  bool hosted_device = details.devicetype() == WAAdv::HOSTED;
  const std::string& account_prefix =
      deps_.opts->SignaturePrefixes[hosted_device ? HostedAccountSignaturePrefix : AccountSignaturePrefix];
  if (!verifyAccountSignature(identity, deps_.store->IdentityKey, account_prefix)) {
    sendPairError(ctx, req_id, 401, "signature-mismatch");
    return base::Fail(ErrPairInvalidDeviceSignature);
  }
  // Made only after the account signature holds, since it endorses the account key contained in
  // the identity.
  identity.set_devicesignature(Raw(generateDeviceSignature(identity, deps_.store->IdentityKey,
                                                           deps_.opts->SignaturePrefixes[DeviceSignaturePrefix])));
  // Asked after the checks, so the application decides on verified details, and before the first
  // store change, so a refusal leaves nothing to undo.
  if (deps_.opts->PrePairCallback && !deps_.opts->PrePairCallback(jid, platform, business_name)) {
    sendPairError(ctx, req_id, 500, "internal-error");
    return base::Fail(ErrPairRejectedLocally);
  }
  // Kept for the rollback if Save fails. The ID and LID need no copy, because the rollback resets
  // them to none.
  auto previous_account = deps_.store->Account();
  auto previous_business = deps_.store->BusinessName();
  auto previous_platform = deps_.store->Platform();
  // The account is set while the identity still holds the account signature key; the copy for the
  // phone is serialized without it below.
  deps_.store->SetAccount(identity);
  keys::Key main_identity;
  // The 32 bytes read here are guaranteed by the length test in verifyAccountSignature. The copy
  // must precede the clear on the next line.
  std::memcpy(main_identity.data(), identity.accountsignaturekey().data(), 32);
  identity.clear_accountsignaturekey();
  std::string self_signed;
  if (!identity.SerializeToString(&self_signed)) {
    // Only the account has been changed so far, so it is all that has to be put back.
    deps_.store->SetAccount(previous_account);
    sendPairError(ctx, req_id, 500, "internal-error");
    return base::Fail(PairProtoError{"failed to marshal self-signed device identity", ErrProtoSerialize}.AsError());
  }
  deps_.store->SetID(jid);
  deps_.store->SetLID(lid);
  deps_.store->SetBusinessName(business_name);
  deps_.store->SetPlatform(platform);
  if (auto st = deps_.store->Save(ctx); !st) {
    // Back to unpaired, so that the next pair-device starts clean instead of logging in
    // as a device the database never got.
    deps_.store->SetID(std::nullopt);
    deps_.store->SetLID(types::JID{});
    deps_.store->SetAccount(previous_account);
    deps_.store->SetBusinessName(previous_business);
    deps_.store->SetPlatform(previous_platform);
    deps_.store->SetAllStores(nullptr);
    deps_.store->SetLIDs(nullptr);
    deps_.store->SetInitialized(false);
    sendPairError(ctx, req_id, 500, "internal-error");
    return base::Fail(PairDatabaseError{"failed to save device store", st.error()}.AsError());
  }
  deps_.store_lid_pn_mapping(ctx, lid, jid);
  // The account's key is filed as the identity of device 0 under the LID, not under the phone
  // number. A missing identity store counts as a failure like a failed write.
  auto identities = deps_.store->Identities();
  base::Status put = identities ? identities->PutIdentity(ctx, lid.SignalAddressUser() + ":0", main_identity)
                                : base::Status(base::Fail("the device has no identity store"));
  if (!put) {
    // The device is already saved by now, so it has to be deleted rather than reset in memory. If
    // the deletion fails too, that is logged and the caller still gets the original error.
    if (auto st = deps_.store->Delete(ctx); !st)
      deps_.log->Warnf("Failed to delete store after failed pairing: {}", st.error().What());
    sendPairError(ctx, req_id, 500, "internal-error");
    return base::Fail(PairDatabaseError{"failed to store main device identity", put.error()}.AsError());
  }
  // Both calls come before the confirmation is sent, because the server may close the connection
  // as soon as it has it, and that close must already count as expected.
  deps_.expect_disconnect();
  deps_.set_paired(true);
  // The reply reuses the request's id and carries the countersigned identity, with the key index
  // taken from the verified details.
  binary::Node confirm{
      "iq",
      {{"to", types::ServerJID()}, {"type", "result"}, {"id", req_id}},
      std::vector<binary::Node>{binary::Node{
          "pair-device-sign",
          {},
          std::vector<binary::Node>{binary::Node{"device-identity",
                                                 {{"key-index", static_cast<uint64_t>(details.keyindex())}},
                                                 binary::Bytes(self_signed.begin(), self_signed.end())}}}}};
  // No error node is sent here, as sending is what failed. The saved device is deleted because the
  // confirmation was not delivered.
  if (auto st = deps_.send_node(ctx, confirm); !st) {
    if (auto del = deps_.store->Delete(ctx); !del)
      deps_.log->Warnf("Failed to delete store after failed pairing: {}", del.error().What());
    return base::Fail(base::Error("failed to send pairing confirmation: " + st.error().What(), st.error()));
  }
  return {};
}

// Callers use 401 for a failed HMAC or signature and 500 for the rest. A send failure is only
// logged, so the caller's own error remains the result of the pairing.
void Pairing::sendPairError(const base::Context& ctx, const std::string& id, int code, const std::string& text) {
  binary::Node n{"iq",
                 {{"to", types::ServerJID()}, {"type", "error"}, {"id", id}},
                 std::vector<binary::Node>{binary::Node{"error", {{"code", code}, {"text", text}}, {}}}};
  if (auto st = deps_.send_node(ctx, n); !st)
    deps_.log->Errorf("Failed to send pair error node: {}", st.error().What());
}

void Pairing::HandleCompanionRegRefreshNotification(const base::Context& ctx, const binary::Node& node) {
  auto [refresh, has_refresh] = node.GetOptionalChildByTag("companion_reg_refresh");
  auto [rotate, has_rotate] = node.GetOptionalChildByTag("pair-device-rotate-qr");
  // Either child is enough, and a node with both still causes a single rotation.
  if (has_refresh || has_rotate) {
    rotateADVSecret();
    return;
  }
  deps_.log->Debugf("Unrecognized companion reg refresh notification: {}", node.String());
}

void Pairing::rotateADVSecret() {
  std::string fresh = base::SecureRandomBytes(32);
  std::string old = deps_.store->AdvSecretKey();
  // The new secret is stored before the event goes out, so codes built from then on carry it. The
  // old one is read first because the event reports both.
  deps_.store->SetAdvSecretKey(fresh);
  deps_.dispatch(events::RotateADVSecret{base::Base64Encode(old), base::Base64Encode(fresh)});
}

}  // namespace corvimbel
