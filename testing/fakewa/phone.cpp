/*
 * Plays the phone in a QR pairing, from reading the code to registering the new device. Scan first
 * checks the QR fields against what the session offered and registered, then signs a device
 * identity, pushes it and waits for the client's answer. The answer is checked against the same
 * local values that went out, including any deliberately spoiled ones. The device counter moves on
 * only after a confirmed pairing, so a failed scan leaves the next address unchanged, while the
 * stanza counter advances on each attempt that gets as far as building one.
 */
#include "testing/fakewa/phone.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ctime>

#include "base/encoding.h"
#include "testing/fakewa/certs.h"
#include "testing/fakewa/test_values.h"

namespace velqor::testing::fakewa {

namespace {

std::string HMAC256(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string Raw(const Key32& k) { return std::string(k.begin(), k.end()); }

// Clamps the stored private bytes themselves: the low three bits are cleared, the top bit is
// cleared and the one below it is set. A first byte of 0xFF becomes 0xF8 and a last byte of 0x05
// becomes 0x45. The public key is then derived again from the clamped bytes.
KeyPair ClampedPair() {
  Key32 k = GenerateKeyPair().Private;
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;
  return KeyPairFromPrivate(k);
}

}  // namespace

base::Result<QRFields> ParseQR(const std::string& qr) {
  auto hash = qr.find('#');
  if (hash == std::string::npos) return base::Fail("QR text has no \"#\"");
  std::string prefix = qr.substr(0, hash);
  if (!prefix.starts_with("https://") || !prefix.ends_with("/settings/linked_devices")) {
    return base::Fail("QR text is not a linked-devices link: " + prefix);
  }
  std::vector<std::string> parts;
  std::string rest = qr.substr(hash + 1);
  size_t start = 0;
  while (true) {
    auto comma = rest.find(',', start);
    // On the last field comma is npos, and substr cuts the oversized length at the end of the
    // string. Empty fields are kept, so "a,b," gives three parts, the last one empty.
    parts.push_back(rest.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // The count must be settled before parts is indexed below.
  if (parts.size() != 5) return base::Fail("QR text has " + std::to_string(parts.size()) + " fields, not 5");
  QRFields f;
  f.Ref = parts[0];
  auto noise = base::Base64Decode(parts[1]);
  auto ident = base::Base64Decode(parts[2]);
  auto adv = base::Base64Decode(parts[3]);
  if (!noise || noise->size() != 32) return base::Fail("QR text's Noise key is not 32 bytes of Base64");
  if (!ident || ident->size() != 32) return base::Fail("QR text's identity key is not 32 bytes of Base64");
  if (!adv || adv->size() != 32) return base::Fail("QR text's ADV secret is not 32 bytes of Base64");
  f.NoiseKey = *noise;
  f.IdentityKey = *ident;
  f.AdvSecret = *adv;
  f.ClientType = parts[4];
  return f;
}

Phone::Phone(Accounts& accounts, std::string user, std::string lid_user)
    : accounts_(accounts), user_(std::move(user)), lid_user_(std::move(lid_user)), account_(ClampedPair()) {}

// Reading the address does not reserve it: repeated calls give the same number until a scan is
// confirmed. The LID version uses the same counter, so both addresses name the same device number.
JID Phone::NextDeviceJID() const {
  JID j = corvimbel::types::NewJID(user_, corvimbel::types::DefaultUserServer);
  j.Device = next_device_;
  return j;
}

JID Phone::NextDeviceLID() const {
  JID j = corvimbel::types::NewJID(lid_user_, corvimbel::types::HiddenUserServer);
  j.Device = next_device_;
  return j;
}

// A failed result means the QR text did not fit the session, or the stanza could not be sent or
// got no answer. A client that answers with an error or with a wrong identity gives a successful
// result with Confirmed false, and ErrorCode or Problem says why.
base::Result<ScanResult> Phone::Scan(Session& session, const std::string& qr, const PhoneFaults& faults,
                                     std::chrono::nanoseconds timeout) {
  auto f = ParseQR(qr);
  if (!f) return base::Fail(f.error());
  auto offered = accounts_.RefsOf(session.Index());
  if (std::find(offered.begin(), offered.end(), f->Ref) == offered.end()) {
    return base::Fail("QR reference " + f->Ref + " was not offered on this connection");
  }
  auto reg = accounts_.RegistrationOf(session.Index());
  if (!reg) return base::Fail("the connection did not register");
  if (Raw(reg->Identity) != f->IdentityKey) return base::Fail("QR identity key differs from the registration's");
  if (session.ClientStatic() != Key32{} && Raw(session.ClientStatic()) != f->NoiseKey) {
    return base::Fail("QR Noise key differs from the connection's");
  }

  // Index 0 goes before the data of the account signature and index 1 replaces it for a hosted
  // account, where it also precedes the HMAC input. Index 2 is for the device signature.
  const auto& prefixes = kTestSignaturePrefixes;
  WAAdv::ADVDeviceIdentity details;
  details.set_rawid(123456);
  details.set_timestamp(static_cast<uint64_t>(std::time(nullptr)));
  details.set_keyindex(KeyIndex);
  details.set_accounttype(faults.HostedAccount ? WAAdv::HOSTED : WAAdv::E2EE);
  details.set_devicetype(faults.HostedAccount ? WAAdv::HOSTED : WAAdv::E2EE);
  WAAdv::ADVSignedDeviceIdentity signed_identity;
  signed_identity.set_details(details.SerializeAsString());
  std::string account_pub = Raw(account_.Public);
  const std::string& account_prefix = prefixes[faults.HostedAccount ? 1 : 0];
  // The signature covers the serialised details, not the message object, so the same bytes must be
  // sent and later compared.
  std::string sig = XEdDSASign(account_.Private, account_prefix + signed_identity.details() + f->IdentityKey);
  // The local copy is changed, so the comparison with the answer further down expects the spoiled
  // signature back.
  if (faults.BadAccountSignature) sig[5] ^= 0x40;
  // Cuts the key or pads it with 0x01 bytes: a length of 33 keeps the real key and adds one byte.
  account_pub.resize(faults.AccountKeyLength, '\x01');
  signed_identity.set_accountsignaturekey(account_pub);
  signed_identity.set_accountsignature(sig);
  WAAdv::ADVSignedDeviceIdentityHMAC container;
  container.set_details(signed_identity.SerializeAsString());
  if (faults.HostedAccount) container.set_accounttype(WAAdv::HOSTED);
  // The HMAC key is the secret from the QR text, so a match shows the client that the sender has
  // read its code.
  std::string mac = HMAC256(f->AdvSecret, (faults.HostedAccount ? prefixes[1] : std::string()) + container.details());
  if (faults.BadHMAC) mac[0] ^= 1;
  mac.resize(faults.HMACLength);
  container.set_hmac(mac);
  std::string identity_bytes = faults.Garbage ? std::string("\xff\xff\xff", 3) : container.SerializeAsString();

  JID jid = faults.DeviceJID.value_or(NextDeviceJID());
  JID lid = faults.DeviceLID.value_or(NextDeviceLID());
  std::string id = "pair-success-" + std::to_string(next_id_++);
  std::vector<Node> children{
      Node{"device-identity", {}, corvimbel::binary::Bytes(identity_bytes.begin(), identity_bytes.end())},
      Node{"platform", {{"name", Platform}}, {}},
      Node{"device", {{"jid", jid}, {"lid", lid}}, {}},
  };
  if (!BusinessName.empty()) children.push_back(Node{"biz", {{"name", BusinessName}}, {}});
  if (auto st = session.Push(Node{"iq",
                                  {{"from", corvimbel::types::ServerJID()},
                                   {"id", id},
                                   {"type", "set"},
                                   {"xmlns", "md"},
                                   {"t", std::to_string(std::time(nullptr))}},
                                  std::vector<Node>{Node{"pair-success", {}, std::move(children)}}});
      !st) {
    return base::Fail(st.error());
  }
  // Matching on the id generated above keeps other iq stanzas from being taken for the answer.
  auto answer = session.WaitFor(
      [&](const Node& n) { return n.Tag == "iq" && n.AttrGetter().OptionalString("id") == id; }, timeout);
  if (!answer) return base::Fail(answer.error());
  ScanResult out;
  out.Answer = *answer;
  auto type = answer->AttrGetter().OptionalString("type");
  if (type == "error") {
    const Node& err = answer->GetChildByTag("error");
    auto ag = err.AttrGetter();
    out.ErrorCode = static_cast<int>(ag.OptionalInt("code"));
    out.ErrorText = ag.OptionalString("text");
    return out;
  }
  // Returns the result as filled so far, with Confirmed still false, so each check below can leave
  // in one statement.
  auto problem = [&](std::string why) {
    out.Problem = std::move(why);
    return out;
  };
  if (type != "result") return problem("answer type " + type);
  auto [sign, has_sign] = answer->GetOptionalChildByTag("pair-device-sign", "device-identity");
  if (!has_sign) return problem("no pair-device-sign/device-identity");
  auto key_index = sign.AttrGetter().OptionalInt("key-index");
  if (key_index != KeyIndex) return problem("key-index " + std::to_string(key_index));
  const auto* b = sign.Content.AsBytes();
  WAAdv::ADVSignedDeviceIdentity answered;
  if (!b || !answered.ParseFromArray(b->data(), static_cast<int>(b->size()))) return problem("identity does not parse");
  if (answered.has_accountsignaturekey()) return problem("the answer still carries the account signature key");
  // The client must return the details and account signature byte for byte as they were sent; only
  // then does its own signature refer to this identity.
  if (answered.details() != signed_identity.details() || answered.accountsignature() != sig) {
    return problem("the answer changed the signed details");
  }
  Key32 ident{};
  std::copy(f->IdentityKey.begin(), f->IdentityKey.end(), ident.begin());
  // The signed data is the prefix, the details, the companion's identity key and the account's
  // public key. The last comes from account_ and not from account_pub, which a fault may have
  // resized.
  if (!XEdDSAVerify(ident, prefixes[2] + answered.details() + f->IdentityKey + Raw(account_.Public),
                    answered.devicesignature())) {
    return problem("the device signature does not verify");
  }
  RegisteredDevice dev;
  // Takes the addresses that were sent, so a fault's replacement address is also the one
  // registered.
  dev.ID = jid;
  dev.LID = lid;
  std::copy(f->NoiseKey.begin(), f->NoiseKey.end(), dev.NoiseStatic.begin());
  dev.Reg = *reg;
  // The number is taken before the registry keeps the device, so that what it keeps
  // names the number the next device gets.
  next_device_++;
  accounts_.Register(dev);
  out.Confirmed = true;
  out.Device = dev;
  (void)session.Push(Node{"stream:error", {{"code", "515"}}, {}});
  (void)session.Close(1000);
  return out;
}

}  // namespace velqor::testing::fakewa
