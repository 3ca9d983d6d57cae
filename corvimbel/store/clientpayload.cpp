/*
 * Builds the client payload a device presents when it connects, together with the fixed version,
 * version hash and device properties that go into it. Shared values sit in function-local statics,
 * built on first use and handed out by const reference. GetClientPayload picks the path: a device
 * without an ID gets a registration payload carrying its public keys, one with an ID gets a login
 * payload carrying its user and device number. Both paths start from a copy of BaseClientPayload
 * and change just that copy.
 */
#include "corvimbel/store/clientpayload.h"

#include <cstdio>
#include <cstdlib>

#include <openssl/evp.h>

#include "base/check.h"
#include "corvimbel/proto/protoutil.h"
#include "corvimbel/store/device.h"

namespace corvimbel::store {

using WAWebProtobufsWa6::ClientPayload;

std::string WAVersionContainer::String() const {
  return std::to_string(Primary) + "." + std::to_string(Secondary) + "." + std::to_string(Tertiary);
}

// The digest is taken over the dotted text, not over the three integers, so a change to the format
// of String changes the hash as well.
std::array<uint8_t, 16> WAVersionContainer::Hash() const {
  std::string text = String();
  std::array<uint8_t, 16> out{};
  unsigned len = 0;
  // EVP_Digest reports the length it wrote; checking for 16 confirms that the whole array was
  // filled.
  CHECK(EVP_Digest(text.data(), text.size(), out.data(), &len, EVP_md5(), nullptr) == 1 && len == 16, "MD5 failed");
  return out;
}

ClientPayload::UserAgent::AppVersion WAVersionContainer::ProtoAppVersion() const {
  ClientPayload::UserAgent::AppVersion v;
  v.set_primary(Primary);
  v.set_secondary(Secondary);
  v.set_tertiary(Tertiary);
  return v;
}

const WAVersionContainer& GetWAVersion() {
  static const WAVersionContainer v{2, 3000, 1052556849};
  return v;
}

const std::array<uint8_t, 16>& GetWAVersionHash() {
  // Calling GetWAVersion here builds the version first if nothing has used it yet, so the two
  // statics need no set order.
  static const std::array<uint8_t, 16> h = GetWAVersion().Hash();
  return h;
}

const ClientPayload& BaseClientPayload() {
  // The lambda runs once, even when several threads arrive together, because C++ guards the
  // initialisation of local statics.
  static const ClientPayload p = [] {
    ClientPayload p;
    auto* ua = p.mutable_useragent();
    ua->set_platform(ClientPayload::UserAgent::WEB);
    ua->set_releasechannel(ClientPayload::UserAgent::RELEASE);
    *ua->mutable_appversion() = GetWAVersion().ProtoAppVersion();
    ua->set_mcc("000");
    ua->set_mnc("000");
    ua->set_osversion("0.1");
    ua->set_manufacturer("");
    ua->set_device("Desktop");
    ua->set_osbuildnumber("0.1");
    ua->set_localelanguageiso6391("en");
    ua->set_localecountryiso31661alpha2("US");
    p.mutable_webinfo()->set_websubplatform(ClientPayload::WebInfo::WEB_BROWSER);
    p.set_connecttype(ClientPayload::WIFI_UNKNOWN);
    p.set_connectreason(ClientPayload::USER_ACTIVATED);
    return p;
  }();
  return p;
}

const WACompanionReg::DeviceProps& DeviceProps() {
  static const WACompanionReg::DeviceProps d = [] {
    WACompanionReg::DeviceProps d;
    d.set_os("corvimbel");
    d.mutable_version()->set_primary(0);
    d.mutable_version()->set_secondary(1);
    d.mutable_version()->set_tertiary(0);
    d.set_platformtype(WACompanionReg::DeviceProps::UNKNOWN);
    d.set_requirefullsync(false);
    auto* h = d.mutable_historysyncconfig();
    h->set_storagequotamb(10240);
    h->set_inlineinitialpayloadine2eemsg(true);
    h->set_supportcallloghistory(true);
    h->set_supportbotuseragentchathistory(true);
    h->set_supportcagreactionsandpolls(true);
    h->set_supportbizhostedmsg(true);
    h->set_supportrecentsyncchunkmessagecounttuning(true);
    h->set_supporthostedgroupmsg(true);
    h->set_supportfbidbotchathistory(true);
    h->set_supportmessageassociation(true);
    h->set_supportgrouphistory(true);
    h->set_thumbnailsyncdayslimit(60);
    h->set_supportmanushistory(true);
    h->set_supporthatchhistory(true);
    return d;
  }();
  return d;
}

ClientPayload Device::GetClientPayload() const {
  std::optional<JID> id = ID();
  // An absent ID means that the device is not paired yet. An ID that is present but zero is a
  // caller's mistake, so it meets the CHECK instead of becoming a login.
  if (!id) return getRegistrationPayload();
  CHECK(!id->IsZero(), "GetClientPayload called with empty JID");
  return getLoginPayload();
}

ClientPayload Device::getLoginPayload() const {
  ClientPayload p = BaseClientPayload();
  JID id = GetJID();
  p.set_username(id.UserInt());
  p.set_device(id.Device);
  p.set_passive(true);
  p.set_pull(true);
  p.set_liddbmigrated(true);
  // BaseClientPayload sets no lc, so the copy gets 1 here; a value added to the base would be
  // kept.
  if (!p.has_lc()) p.set_lc(1);
  return p;
}

namespace {
// Writes the low bytes of v, highest first. BigEndian(0x01020304, 3) shifts by 16, 8 and 0 and
// gives 02 03 04, so anything above the requested width is dropped.
std::string BigEndian(uint32_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; i--) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}
template <size_t N>
std::string Raw(const std::array<uint8_t, N>& a) {
  // The explicit length keeps zero bytes, which a C-string constructor would take as the end.
  return std::string(reinterpret_cast<const char*>(a.data()), N);
}
}  // namespace

ClientPayload Device::getRegistrationPayload() const {
  ClientPayload p = BaseClientPayload();
  auto* d = p.mutable_devicepairingdata();
  d->set_eregid(BigEndian(RegistrationID, 4));
  d->set_ekeytype(std::string(1, static_cast<char>(keys::DjbType)));
  d->set_eident(Raw(IdentityKey.Pub));
  d->set_eskeyid(BigEndian(SignedPreKey.KeyID, 3));
  d->set_eskeyval(Raw(SignedPreKey.Pub));
  // An unsigned pre-key leaves this field empty instead of stopping the registration.
  d->set_eskeysig(SignedPreKey.Signature ? Raw(*SignedPreKey.Signature) : std::string());
  d->set_buildhash(Raw(GetWAVersionHash()));
  // A serialisation failure leaves the properties empty rather than failing the login.
  auto props = proto::Marshal(DeviceProps());
  d->set_deviceprops(props ? *props : std::string());
  p.set_passive(false);
  p.set_pull(false);
  return p;
}

}  // namespace corvimbel::store
