// Linking this device to an account by QR code: the server's pair-device query gives
// the codes, the phone's scan gives pair-success, which is checked, countersigned,
// stored and confirmed. Also the rotation of the pairing secret the codes carry.
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <cstring>

#include "base/encoding.h"
#include "base/hash.h"
#include "base/rand.h"
#include "corvimbel/client/connect.h"
#include "corvimbel/client/internal.h"
#include "corvimbel/client/pair.h"
#include "corvimbel/client/usync.h"
#include "corvimbel/store/clientpayload.h"
#include "corvimbel/events/events.h"
#include "waCompanionReg/WACompanionReg.pb.h"

namespace corvimbel {

namespace {

const base::Error ErrPairInvalidDeviceIdentityHMAC("invalid device identity HMAC in pair success message");
const base::Error ErrPairInvalidDeviceSignature("invalid device signature in pair success message");
const base::Error ErrPairRejectedLocally("local PrePairCallback rejected pairing");

std::string Raw(const keys::Signature& s) { return std::string(reinterpret_cast<const char*>(s.data()), s.size()); }

// A device address we can log in with: a user on the phone-number server.
bool UsableDeviceJID(const types::JID& jid) { return jid.Server == types::DefaultUserServer && !jid.User.empty(); }
bool UsableLID(const types::JID& lid) { return lid.Server == types::HiddenUserServer && !lid.User.empty(); }

}  // namespace

bool verifyAccountSignature(const WAAdv::ADVSignedDeviceIdentity& identity, const keys::KeyPair& ikp,
                            const std::string& prefix) {
  if (identity.accountsignaturekey().size() != 32 || identity.accountsignature().size() != 64) return false;
  std::string msg = prefix + identity.details() + Raw(ikp.Pub);
  keys::Key account_key;
  std::memcpy(account_key.data(), identity.accountsignaturekey().data(), 32);
  return keys::VerifySignature(account_key, msg, identity.accountsignature());
}

keys::Signature generateDeviceSignature(const WAAdv::ADVSignedDeviceIdentity& identity, const keys::KeyPair& ikp,
                                        const std::string& prefix) {
  std::string msg = prefix + identity.details() + Raw(ikp.Pub) + identity.accountsignaturekey();
  return keys::SignMessage(ikp.Priv, msg);
}

void Client::handleIQ(const base::Context& ctx, const binary::Node& node) {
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

void Client::handlePairDevice(const base::Context& ctx, const binary::Node& node) {
  connection_->paired_ = false;
  const binary::Node& pair_device = node.GetChildByTag("pair-device");
  binary::Attrs ack{{"type", "result"}};
  if (auto it = node.Attrs.find("from"); it != node.Attrs.end()) ack["to"] = it->second;
  if (auto it = node.Attrs.find("id"); it != node.Attrs.end()) ack["id"] = it->second;
  if (auto st = SendNode(ctx, binary::Node{"iq", std::move(ack), {}}); !st) {
    log_->Warnf("Failed to send acknowledgement for pair-device request: {}", st.error().What());
  }
  events::QR evt;
  const auto& refs = pair_device.GetChildren();
  for (size_t i = 0; i < refs.size(); i++) {
    const auto& ref = refs[i];
    if (ref.Tag != "ref") {
      log_->Warnf("pair-device node contains unexpected child tag {} at index {}", ref.Tag, i);
      continue;
    }
    const auto* b = ref.Content.AsBytes();
    if (!b) {
      log_->Warnf("pair-device node contains unexpected child content type {} at index {}", ref.Content.TypeName(), i);
      continue;
    }
    evt.Codes.push_back(makeQRData(std::string(b->begin(), b->end())));
  }
  DispatchEvent(std::move(evt));
}

std::string Client::makeQRData(const std::string& ref) const {
  return fmt::format("https://{}/settings/linked_devices#{},{},{},{},{}", opts_.QRLinkHost, ref,
                     base::Base64Encode(Raw(store_->NoiseKey.Pub)), base::Base64Encode(Raw(store_->IdentityKey.Pub)),
                     base::Base64Encode(store_->AdvSecretKey()), getQRClientType());
}

std::string Client::getQRClientType() const {
  if (!opts_.QRClientType.empty()) return opts_.QRClientType;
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

void Client::handlePairSuccess(const base::Context& ctx, const binary::Node& node) {
  auto ag = node.AttrGetter();
  base::Time t = ag.OptionalUnixTime("t");
  auto rounded = std::chrono::round<std::chrono::seconds>(clock_->Now() - base::Time{});
  connection_->server_time_offset_ = ((t - base::Time{}) - rounded).count();
  auto id_attr = node.Attrs.find("id");
  if (id_attr == node.Attrs.end() || !id_attr->second.AsString()) {
    // Every answer names the request; without its id the phone cannot be told anything.
    log_->Warnf("Ignoring pair-success without a request id: {}", node.String());
    return;
  }
  std::string req_id = *id_attr->second.AsString();
  const binary::Node& ps = node.GetChildByTag("pair-success");
  const auto* ident = ps.GetChildByTag("device-identity").Content.AsBytes();
  std::string device_identity = ident ? std::string(ident->begin(), ident->end()) : std::string();
  std::string business_name = ps.GetChildByTag("biz").AttrGetter().OptionalString("name");
  const binary::Node& dev = ps.GetChildByTag("device");
  types::JID jid = dev.AttrGetter().OptionalJIDOrEmpty("jid");
  types::JID lid = dev.AttrGetter().OptionalJIDOrEmpty("lid");
  std::string platform = ps.GetChildByTag("platform").AttrGetter().OptionalString("name");
  auto props = std::make_shared<WACompanionReg::ClientPairingProps>();
  if (const auto* pb = ps.GetChildByTag("client-props").Content.AsBytes()) {
    if (!props->ParseFromArray(pb->data(), static_cast<int>(pb->size()))) {
      log_->Warnf("Failed to parse client pairing props: {}", ErrProtoParse.What());
    }
  }
  connection_->tasks_.Go([this, ctx, device_identity, req_id, business_name, platform, jid, lid, props] {
    auto st = handlePair(ctx, device_identity, req_id, business_name, platform, jid, lid);
    if (!st) {
      log_->Errorf("Failed to pair device: {}", st.error().What());
      Disconnect();
      DispatchEvent(events::PairError{jid, lid, business_name, platform, props, st.error()});
      return;
    }
    log_->Infof("Successfully paired {}", store_->GetJID().String());
    connection_->tasks_.Go([this] { sendUnifiedSession(false); });
    DispatchEvent(events::PairSuccess{jid, lid, business_name, platform, props});
  });
}

base::Status Client::handlePair(const base::Context& ctx, const std::string& device_identity_bytes,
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
  bool hosted_account = container.accounttype() == WAAdv::HOSTED;
  std::string mac = base::HMACSHA256(
      store_->AdvSecretKey(),
      (hosted_account ? opts_.SignaturePrefixes[HostedAccountSignaturePrefix] : std::string()) + container.details());
  if (mac.size() != container.hmac().size() || CRYPTO_memcmp(mac.data(), container.hmac().data(), mac.size()) != 0) {
    log_->Warnf("Invalid HMAC from pair success message");
    sendPairError(ctx, req_id, 401, "hmac-mismatch");
    return base::Fail(ErrPairInvalidDeviceIdentityHMAC);
  }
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
  bool hosted_device = details.devicetype() == WAAdv::HOSTED;
  const std::string& account_prefix =
      opts_.SignaturePrefixes[hosted_device ? HostedAccountSignaturePrefix : AccountSignaturePrefix];
  if (!verifyAccountSignature(identity, store_->IdentityKey, account_prefix)) {
    sendPairError(ctx, req_id, 401, "signature-mismatch");
    return base::Fail(ErrPairInvalidDeviceSignature);
  }
  identity.set_devicesignature(
      Raw(generateDeviceSignature(identity, store_->IdentityKey, opts_.SignaturePrefixes[DeviceSignaturePrefix])));
  if (opts_.PrePairCallback && !opts_.PrePairCallback(jid, platform, business_name)) {
    sendPairError(ctx, req_id, 500, "internal-error");
    return base::Fail(ErrPairRejectedLocally);
  }
  auto previous_account = store_->Account();
  auto previous_business = store_->BusinessName();
  auto previous_platform = store_->Platform();
  store_->SetAccount(identity);
  keys::Key main_identity;
  std::memcpy(main_identity.data(), identity.accountsignaturekey().data(), 32);
  identity.clear_accountsignaturekey();
  std::string self_signed;
  if (!identity.SerializeToString(&self_signed)) {
    store_->SetAccount(previous_account);
    sendPairError(ctx, req_id, 500, "internal-error");
    return base::Fail(PairProtoError{"failed to marshal self-signed device identity", ErrProtoSerialize}.AsError());
  }
  store_->SetID(jid);
  store_->SetLID(lid);
  store_->SetBusinessName(business_name);
  store_->SetPlatform(platform);
  if (auto st = store_->Save(ctx); !st) {
    // Back to unpaired, so that the next pair-device starts clean instead of logging in
    // as a device the database never got.
    store_->SetID(std::nullopt);
    store_->SetLID(types::JID{});
    store_->SetAccount(previous_account);
    store_->SetBusinessName(previous_business);
    store_->SetPlatform(previous_platform);
    store_->SetAllStores(nullptr);
    store_->SetLIDs(nullptr);
    store_->SetInitialized(false);
    sendPairError(ctx, req_id, 500, "internal-error");
    return base::Fail(PairDatabaseError{"failed to save device store", st.error()}.AsError());
  }
  users_->StoreLIDPNMapping(ctx, lid, jid);
  auto identities = store_->Identities();
  base::Status put = identities ? identities->PutIdentity(ctx, lid.SignalAddressUser() + ":0", main_identity)
                                : base::Status(base::Fail("the device has no identity store"));
  if (!put) {
    if (auto st = store_->Delete(ctx); !st)
      log_->Warnf("Failed to delete store after failed pairing: {}", st.error().What());
    sendPairError(ctx, req_id, 500, "internal-error");
    return base::Fail(PairDatabaseError{"failed to store main device identity", put.error()}.AsError());
  }
  connection_->force_auto_reconnect_ = false;
  connection_->expected_disconnect_.Raise();
  connection_->paired_ = true;
  binary::Node confirm{
      "iq",
      {{"to", types::ServerJID()}, {"type", "result"}, {"id", req_id}},
      std::vector<binary::Node>{binary::Node{
          "pair-device-sign",
          {},
          std::vector<binary::Node>{binary::Node{"device-identity",
                                                 {{"key-index", static_cast<uint64_t>(details.keyindex())}},
                                                 binary::Bytes(self_signed.begin(), self_signed.end())}}}}};
  if (auto st = SendNode(ctx, confirm); !st) {
    if (auto del = store_->Delete(ctx); !del)
      log_->Warnf("Failed to delete store after failed pairing: {}", del.error().What());
    return base::Fail(base::Error("failed to send pairing confirmation: " + st.error().What(), st.error()));
  }
  return {};
}

void Client::sendPairError(const base::Context& ctx, const std::string& id, int code, const std::string& text) {
  binary::Node n{"iq",
                 {{"to", types::ServerJID()}, {"type", "error"}, {"id", id}},
                 std::vector<binary::Node>{binary::Node{"error", {{"code", code}, {"text", text}}, {}}}};
  if (auto st = SendNode(ctx, n); !st) log_->Errorf("Failed to send pair error node: {}", st.error().What());
}

}  // namespace corvimbel
