/*
 * Converts session and sender-key records between serialised protobuf and JSON text. Going to
 * JSON, ParseStrict turns the bytes into a message, the builders copy it field by field into an
 * ordered_json, and base::MarshalJSON writes the text. Coming back, FromJSON parses the text and
 * runs a reader that fills a fresh message and serialises it. The small readers such as Member,
 * SetBin and U32 throw on the first problem, and FromJSON turns that into a failed Result. Writers
 * and readers must agree on key names, since a key the readers look up may be null in places but
 * not missing.
 */
#include "corvimbel/store/signal_json.h"

#include <cstdint>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/json.h"
#include "signalpb/SignalStorage.pb.h"

namespace corvimbel::store {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace pb = corvimbel::signalpb;

// ---- to JSON ------------------------------------------------------------------------
ordered_json Bin(bool has, const std::string& v) {
  // The has flag decides on null, not the length of v, so a field that is present but empty stays
  // distinct from one that is absent.
  return has ? ordered_json(base::Base64Encode(v)) : ordered_json(nullptr);
}
// Pastes the field name into its has_ accessor, so field must be a bare name with presence
// tracking. msg is evaluated twice and should be a plain accessor without side effects.
#define BIN(msg, field) Bin((msg).has_##field(), (msg).field())

// Serves receiver chains and the sender chain alike. All four keys are written even when there is
// nothing to store, because ChainFromJSON refuses a chain that lacks one of them.
ordered_json ChainJSON(const pb::SessionStructure::Chain& c) {
  ordered_json j;
  j["SenderRatchetKeyPublic"] = BIN(c, senderratchetkey);
  // A chain without its private key (every receiving chain) stores null.
  j["SenderRatchetKeyPrivate"] = Bin(!c.senderratchetkeyprivate().empty(), c.senderratchetkeyprivate());
  if (c.has_chainkey()) {
    ordered_json ck;
    // Key may still be null inside a ChainKey object: the presence of the submessage and the
    // presence of its key are recorded separately.
    ck["Key"] = BIN(c.chainkey(), key);
    ck["Index"] = c.chainkey().index();
    j["ChainKey"] = std::move(ck);
  } else {
    j["ChainKey"] = nullptr;
  }
  // Created as an array up front so that a chain without message keys gives [] and not null, which
  // Array would reject on reading.
  ordered_json keys = ordered_json::array();
  for (const auto& k : c.messagekeys()) {
    ordered_json mk;
    mk["CipherKey"] = BIN(k, cipherkey);
    mk["MacKey"] = BIN(k, mackey);
    mk["IV"] = BIN(k, iv);
    mk["Index"] = k.index();
    keys.push_back(std::move(mk));
  }
  j["MessageKeys"] = std::move(keys);
  return j;
}

// The order of the assignments is the order of the keys in the output, because ordered_json keeps
// insertion order; moving a line changes the stored text. StateFromJSON is the counterpart and
// needs the same names.
ordered_json StateJSON(const pb::SessionStructure& s) {
  ordered_json j;
  j["LocalIdentityPublic"] = BIN(s, localidentitypublic);
  // Plain numbers and flags carry no null form: an unset field is written as its default value and
  // comes back as a field that is set.
  j["LocalRegistrationID"] = s.localregistrationid();
  j["NeedsRefresh"] = s.needsrefresh();
  if (s.has_pendingkeyexchange()) {
    const auto& p = s.pendingkeyexchange();
    ordered_json e;
    e["Sequence"] = p.sequence();
    e["LocalBaseKeyPublic"] = BIN(p, localbasekey);
    e["LocalBaseKeyPrivate"] = BIN(p, localbasekeyprivate);
    e["LocalRatchetKeyPublic"] = BIN(p, localratchetkey);
    e["LocalRatchetKeyPrivate"] = BIN(p, localratchetkeyprivate);
    e["LocalIdentityKeyPublic"] = BIN(p, localidentitykey);
    e["LocalIdentityKeyPrivate"] = BIN(p, localidentitykeyprivate);
    j["PendingKeyExchange"] = std::move(e);
  } else {
    j["PendingKeyExchange"] = nullptr;
  }
  if (s.has_pendingprekey()) {
    const auto& p = s.pendingprekey();
    ordered_json e;
    // The id is wrapped in an object: prekey id 7 becomes {"Value":7,"IsEmpty":false}, and a
    // missing id becomes null. An id of 0 is therefore still told apart from no id.
    if (p.has_prekeyid()) {
      ordered_json id;
      id["Value"] = p.prekeyid();
      id["IsEmpty"] = false;
      e["PreKeyID"] = std::move(id);
    } else {
      e["PreKeyID"] = nullptr;
    }
    e["SignedPreKeyID"] = p.signedprekeyid();
    e["BaseKey"] = BIN(p, basekey);
    j["PendingPreKey"] = std::move(e);
  } else {
    j["PendingPreKey"] = nullptr;
  }
  j["PreviousCounter"] = s.previouscounter();
  ordered_json chains = ordered_json::array();
  for (const auto& c : s.receiverchains()) chains.push_back(ChainJSON(c));
  j["ReceiverChains"] = std::move(chains);
  j["RemoteIdentityPublic"] = BIN(s, remoteidentitypublic);
  j["RemoteRegistrationID"] = s.remoteregistrationid();
  j["RootKey"] = BIN(s, rootkey);
  // The JSON name differs from the protobuf field here; StateFromJSON maps SenderBaseKey back to
  // alicebasekey.
  j["SenderBaseKey"] = BIN(s, alicebasekey);
  j["SenderChain"] = s.has_senderchain() ? ChainJSON(s.senderchain()) : ordered_json(nullptr);
  j["SessionVersion"] = s.sessionversion();
  return j;
}

// The IV and cipher key of a sender message key, derived from its seed as the group
// cipher does (HKDF-SHA256, no salt, info "WhisperGroup", 48 bytes).
bool DeriveSenderMessageKey(const std::string& seed, std::string& iv, std::string& cipher_key) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return false;
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so this one can be dropped at once,
  // which also covers the early return below.
  EVP_KDF_free(kdf);
  if (!kctx) return false;
  // Writable arrays, because the OSSL_PARAM constructors take non-const pointers. The length 0
  // passed with the digest name tells OpenSSL to measure the string itself.
  char digest[] = "SHA256";
  char info[] = "WhisperGroup";
  // The info length leaves out the terminating zero: sizeof info is 13, so 12 bytes go in.
  // Counting the terminator would change every derived key. The array only points at seed, digest
  // and info, which must outlive the derive call.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(seed.data()), seed.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, sizeof info - 1), OSSL_PARAM_construct_end()};
  uint8_t out[48];
  bool ok = EVP_KDF_derive(kctx, out, sizeof out, params) == 1;
  // Freed before the result is looked at, so success and failure both release the context.
  EVP_KDF_CTX_free(kctx);
  if (!ok) return false;
  // The 48 bytes are cut in a fixed order: bytes 0 to 15 are the IV and bytes 16 to 47 the 32-byte
  // cipher key. The outputs are touched only after a successful derivation.
  iv.assign(reinterpret_cast<char*>(out), 16);
  cipher_key.assign(reinterpret_cast<char*>(out) + 16, 32);
  return true;
}

// ---- from JSON ----------------------------------------------------------------------
struct Bad {
  // Holds just the detail; FromJSON puts the record name in front. The type does not derive from
  // std::exception, so it needs its own catch clause.
  std::string what;
};

// Returns a reference into j, valid only while the parsed document lives. A missing key throws,
// while a key holding null is returned for the caller to judge.
const json& Member(const json& j, const char* key) {
  if (!j.is_object()) throw Bad{"expected an object"};
  auto it = j.find(key);
  if (it == j.end()) throw Bad{std::string("missing key ") + key};
  return *it;
}

// Sets a bytes field unless the value is null.
template <class Setter>
void SetBin(const json& j, const char* key, Setter set) {
  const json& v = Member(j, key);
  // Returning without calling the setter leaves the protobuf field absent, which mirrors the null
  // that Bin writes.
  if (v.is_null()) return;
  if (!v.is_string()) throw Bad{std::string(key) + " is not a string"};
  auto raw = base::Base64Decode(v.get<std::string>());
  if (!raw) throw Bad{std::string(key) + " is not base64"};
  set(std::move(*raw));
}

uint32_t U32(const json& j, const char* key) {
  const json& v = Member(j, key);
  // Fractions and numbers written as floats, such as 1.0, are refused along with strings and null.
  if (!v.is_number_integer() && !v.is_number_unsigned()) throw Bad{std::string(key) + " is not a number"};
  // Read as 64 bits before the range check, so 4294967296 is rejected instead of wrapping to 0,
  // while 4294967295 still passes.
  int64_t n = v.get<int64_t>();
  if (n < 0 || n > 0xffffffffLL) throw Bad{std::string(key) + " is out of range"};
  return uint32_t(n);
}

// No conversions are made: 0, "false" and null all throw.
bool Bool(const json& j, const char* key) {
  const json& v = Member(j, key);
  if (!v.is_boolean()) throw Bad{std::string(key) + " is not a boolean"};
  return v.get<bool>();
}

// An empty list must be written as []; null is not accepted in its place.
const json& Array(const json& j, const char* key) {
  const json& v = Member(j, key);
  if (!v.is_array()) throw Bad{std::string(key) + " is not an array"};
  return v;
}

// Fills c as it goes, so a throw leaves it half filled. That does no harm here, because the record
// is local to the reader and is dropped when the exception leaves it.
void ChainFromJSON(const json& j, pb::SessionStructure::Chain* c) {
  SetBin(j, "SenderRatchetKeyPublic", [&](std::string v) { c->set_senderratchetkey(std::move(v)); });
  SetBin(j, "SenderRatchetKeyPrivate", [&](std::string v) { c->set_senderratchetkeyprivate(std::move(v)); });
  const json& ck = Member(j, "ChainKey");
  if (!ck.is_null()) {
    // Calling the mutable accessor is what marks the submessage as present, so it must stay inside
    // the null check.
    auto* k = c->mutable_chainkey();
    SetBin(ck, "Key", [&](std::string v) { k->set_key(std::move(v)); });
    k->set_index(U32(ck, "Index"));
  }
  for (const auto& mk : Array(j, "MessageKeys")) {
    auto* k = c->add_messagekeys();
    SetBin(mk, "CipherKey", [&](std::string v) { k->set_cipherkey(std::move(v)); });
    SetBin(mk, "MacKey", [&](std::string v) { k->set_mackey(std::move(v)); });
    SetBin(mk, "IV", [&](std::string v) { k->set_iv(std::move(v)); });
    k->set_index(U32(mk, "Index"));
  }
}

void StateFromJSON(const json& j, pb::SessionStructure* s) {
  SetBin(j, "LocalIdentityPublic", [&](std::string v) { s->set_localidentitypublic(std::move(v)); });
  s->set_localregistrationid(U32(j, "LocalRegistrationID"));
  s->set_needsrefresh(Bool(j, "NeedsRefresh"));
  const json& e = Member(j, "PendingKeyExchange");
  if (!e.is_null()) {
    auto* p = s->mutable_pendingkeyexchange();
    p->set_sequence(U32(e, "Sequence"));
    SetBin(e, "LocalBaseKeyPublic", [&](std::string v) { p->set_localbasekey(std::move(v)); });
    SetBin(e, "LocalBaseKeyPrivate", [&](std::string v) { p->set_localbasekeyprivate(std::move(v)); });
    SetBin(e, "LocalRatchetKeyPublic", [&](std::string v) { p->set_localratchetkey(std::move(v)); });
    SetBin(e, "LocalRatchetKeyPrivate", [&](std::string v) { p->set_localratchetkeyprivate(std::move(v)); });
    SetBin(e, "LocalIdentityKeyPublic", [&](std::string v) { p->set_localidentitykey(std::move(v)); });
    SetBin(e, "LocalIdentityKeyPrivate", [&](std::string v) { p->set_localidentitykeyprivate(std::move(v)); });
  }
  const json& pp = Member(j, "PendingPreKey");
  if (!pp.is_null()) {
    auto* p = s->mutable_pendingprekey();
    const json& id = Member(pp, "PreKeyID");
    // Null and IsEmpty set to true both mean no prekey id. IsEmpty is tested first, so Value is
    // not even read when it is true.
    if (!id.is_null() && !Bool(id, "IsEmpty")) p->set_prekeyid(U32(id, "Value"));
    // This id is stored as a signed 32-bit number, so it does not go through U32, which would
    // refuse negative values.
    const json& spk = Member(pp, "SignedPreKeyID");
    if (!spk.is_number_integer()) throw Bad{"SignedPreKeyID is not a number"};
    p->set_signedprekeyid(spk.get<int32_t>());
    SetBin(pp, "BaseKey", [&](std::string v) { p->set_basekey(std::move(v)); });
  }
  s->set_previouscounter(U32(j, "PreviousCounter"));
  // Chains are appended in array order, which keeps the order the writer took from the record.
  for (const auto& c : Array(j, "ReceiverChains")) ChainFromJSON(c, s->add_receiverchains());
  SetBin(j, "RemoteIdentityPublic", [&](std::string v) { s->set_remoteidentitypublic(std::move(v)); });
  s->set_remoteregistrationid(U32(j, "RemoteRegistrationID"));
  SetBin(j, "RootKey", [&](std::string v) { s->set_rootkey(std::move(v)); });
  SetBin(j, "SenderBaseKey", [&](std::string v) { s->set_alicebasekey(std::move(v)); });
  const json& sc = Member(j, "SenderChain");
  if (!sc.is_null()) ChainFromJSON(sc, s->mutable_senderchain());
  s->set_sessionversion(U32(j, "SessionVersion"));
}

template <class M>
base::Status ParseStrict(std::string_view data, M* m, const char* what) {
  // Parsing also fails when a required field is missing. The cast is needed because ParseFromArray
  // takes its length as an int.
  if (!m->ParseFromArray(data.data(), static_cast<int>(data.size())))
    return base::Fail(std::string("invalid serialized ") + what);
  // A field this form does not know would be lost on the way to JSON.
  if (!m->GetReflection()->GetUnknownFields(*m).empty()) return base::Fail(std::string("unknown fields in ") + what);
  return base::Ok();
}

template <class Fn>
base::Result<std::string> FromJSON(std::string_view text, const char* what, Fn fn) {
  // With exceptions switched off, a syntax error comes back as a discarded value, which the next
  // line tests.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return base::Fail(std::string("invalid JSON in ") + what);
  try {
    // The parsed document outlives fn, so the references handed out by Member and Array stay valid
    // throughout the walk.
    return fn(j);
  } catch (const Bad& b) {
    // A session state without its root key entry gives "invalid session record: missing key
    // RootKey".
    return base::Fail(std::string("invalid ") + what + ": " + b.what);
  } catch (const std::exception& e) {
    return base::Fail(std::string("invalid ") + what + ": " + e.what());
  }
}

}  // namespace

base::Result<std::string> SessionRecordToJSON(std::string_view serialized) {
  pb::RecordStructure rec;
  if (auto st = ParseStrict(serialized, &rec, "session record"); !st) return base::Fail(st.error());
  ordered_json j;
  // A record without a current session is still valid and keeps its previous states.
  j["SessionState"] = rec.has_currentsession() ? StateJSON(rec.currentsession()) : ordered_json(nullptr);
  ordered_json prev = ordered_json::array();
  for (const auto& s : rec.previoussessions()) prev.push_back(StateJSON(s));
  j["PreviousStates"] = std::move(prev);
  return base::MarshalJSON(j);
}

base::Result<std::string> SessionRecordFromJSON(std::string_view text) {
  return FromJSON(text, "session record", [](const json& j) -> base::Result<std::string> {
    pb::RecordStructure rec;
    const json& cur = Member(j, "SessionState");
    if (!cur.is_null()) StateFromJSON(cur, rec.mutable_currentsession());
    for (const auto& s : Array(j, "PreviousStates")) StateFromJSON(s, rec.add_previoussessions());
    // Reached only when the whole walk succeeded, so no partly read record is ever serialised.
    return rec.SerializeAsString();
  });
}

base::Result<std::string> SenderKeyRecordToJSON(std::string_view serialized) {
  pb::SenderKeyRecordStructure rec;
  if (auto st = ParseStrict(serialized, &rec, "sender key record"); !st) return base::Fail(st.error());
  ordered_json states = ordered_json::array();
  for (const auto& s : rec.senderkeystates()) {
    ordered_json st;
    ordered_json keys = ordered_json::array();
    for (const auto& mk : s.sendermessagekeys()) {
      std::string iv, cipher_key;
      // One failed derivation fails the whole conversion, so a record is not written with some of
      // its message keys left out.
      if (!DeriveSenderMessageKey(mk.seed(), iv, cipher_key)) return base::Fail("failed to derive sender message key");
      ordered_json k;
      k["Iteration"] = mk.iteration();
      k["IV"] = base::Base64Encode(iv);
      k["CipherKey"] = base::Base64Encode(cipher_key);
      // IV and CipherKey above are computed from this seed. The seed is the part the record itself
      // holds and the only one of the three that is read back.
      k["Seed"] = BIN(mk, seed);
      keys.push_back(std::move(k));
    }
    st["Keys"] = std::move(keys);
    st["KeyID"] = s.senderkeyid();
    if (s.has_senderchainkey()) {
      ordered_json ck;
      ck["Iteration"] = s.senderchainkey().iteration();
      ck["ChainKey"] = BIN(s.senderchainkey(), seed);
      st["SenderChainKey"] = std::move(ck);
    } else {
      st["SenderChainKey"] = nullptr;
    }
    // An empty private key counts as absent, whereas the public key below goes by field presence.
    // The trailing underscores come from protobuf, which adds them where a field name is a C++
    // keyword.
    st["SigningKeyPrivate"] = Bin(!s.sendersigningkey().private_().empty(), s.sendersigningkey().private_());
    st["SigningKeyPublic"] = Bin(s.sendersigningkey().has_public_(), s.sendersigningkey().public_());
    states.push_back(std::move(st));
  }
  ordered_json j;
  j["SenderKeyStates"] = std::move(states);
  return base::MarshalJSON(j);
}

base::Result<std::string> SenderKeyRecordFromJSON(std::string_view text) {
  return FromJSON(text, "sender key record", [](const json& j) -> base::Result<std::string> {
    pb::SenderKeyRecordStructure rec;
    for (const auto& st : Array(j, "SenderKeyStates")) {
      auto* s = rec.add_senderkeystates();
      for (const auto& k : Array(st, "Keys")) {
        auto* mk = s->add_sendermessagekeys();
        mk->set_iteration(U32(k, "Iteration"));
        // IV and CipherKey are neither read nor required, so editing them in the JSON has no
        // effect on the resulting record.
        SetBin(k, "Seed", [&](std::string v) { mk->set_seed(std::move(v)); });
      }
      s->set_senderkeyid(U32(st, "KeyID"));
      const json& ck = Member(st, "SenderChainKey");
      if (!ck.is_null()) {
        s->mutable_senderchainkey()->set_iteration(U32(ck, "Iteration"));
        // The mutable accessor returns the same submessage that the iteration was set on, so both
        // values end up together.
        SetBin(ck, "ChainKey", [&](std::string v) { s->mutable_senderchainkey()->set_seed(std::move(v)); });
      }
      // The signing key submessage is created inside the setters, so when both halves are null it
      // stays absent.
      SetBin(st, "SigningKeyPrivate",
             [&](std::string v) { s->mutable_sendersigningkey()->set_private_(std::move(v)); });
      SetBin(st, "SigningKeyPublic", [&](std::string v) { s->mutable_sendersigningkey()->set_public_(std::move(v)); });
    }
    return rec.SerializeAsString();
  });
}

}  // namespace corvimbel::store
