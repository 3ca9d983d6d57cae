// Encrypting to an established session: the device adapter (JSON records in the
// session database, alone and through the session cache) against libsignal with a
// plain in-memory store of serialised records, in the same run.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>

#include <benchmark/benchmark.h>
#include <curve.h>
#include <protocol.h>
#include <session_builder.h>
#include <session_cipher.h>
#include <session_pre_key.h>
#include <signal_protocol.h>

#include "base/rand.h"
#include "corvimbel/signalcrypto/signalcrypto.h"
#include "corvimbel/sqlstore/sqlstore.h"
#include "corvimbel/store/noop.h"
#include "corvimbel/store/signal.h"

namespace {

using namespace corvimbel;
// Messages in one benchmark iteration. The rate counters multiply by it and the registered names
// spell it out as "Encrypt1000", so they have to change together.
constexpr int kMessages = 1000;

// ---- libsignal with its records in memory ----
struct RawParty {
  keys::KeyPair identity = keys::NewKeyPair();
  // The + 1 keeps the registration id above zero.
  uint32_t regid = uint32_t(base::RandInt(16380) + 1);
  // Signed with identity, so it must stay declared after it: members are initialised in
  // declaration order.
  keys::PreKey signed_pre_key = identity.CreateSignedPreKey(1);
  keys::PreKey one_time = keys::NewPreKey(7);
  // Serialised session records, keyed by the text Addr() makes.
  std::map<std::string, std::string> sessions;
  // Created by MakeRawStore and destroyed by hand at the end of RawBenchmark; the struct does not
  // release it.
  signal_protocol_store_context* sc = nullptr;
};

// The name is taken by its length, since the library does not promise a terminating zero. Name
// "2222" with device 3 gives the key "2222:3".
std::string Addr(const signal_protocol_address* a) {
  return std::string(a->name, a->name_len) + ":" + std::to_string(a->device_id);
}
// Each callback gets back the user_data pointer that MakeRawStore set, which is the address of the
// party.
RawParty& P(void* ud) { return *static_cast<RawParty*>(ud); }
signal_buffer* Buf(const std::string& s) { return signalcrypto::NewBuffer(s); }
// Puts the type byte that curve_decode_point expects in front of the 32 key bytes, 33 bytes in
// all.
std::string Typed(const keys::Key& k) {
  return std::string(1, '\x05') + std::string(reinterpret_cast<const char*>(k.data()), 32);
}

// Builds a reference-counted libsignal pair from raw keys. The caller owns the result and must
// release it with SIGNAL_UNREF.
ec_key_pair* Pair(const keys::KeyPair& kp) {
  std::string t = Typed(kp.Pub);
  ec_public_key* pub = nullptr;
  ec_private_key* priv = nullptr;
  curve_decode_point(&pub, reinterpret_cast<const uint8_t*>(t.data()), t.size(), signalcrypto::Global());
  curve_decode_private_point(&priv, kp.Priv.data(), 32, signalcrypto::Global());
  ec_key_pair* pair = nullptr;
  ec_key_pair_create(&pair, pub, priv);
  // The pair holds its own references to both halves, so dropping the local ones leaves it intact.
  SIGNAL_UNREF(pub);
  SIGNAL_UNREF(priv);
  return pair;
}

// The callbacks keep the address of p, so p must neither move nor go away while the store context
// is in use. The callback tables can be locals because the library copies them when they are set.
void MakeRawStore(RawParty& p) {
  signal_protocol_store_context_create(&p.sc, signalcrypto::Global());
  signal_protocol_session_store ss{};
  // Returns 1 with a copy of the record, or 0 when there is no session yet, which libsignal treats
  // as a fresh start and not as an error.
  ss.load_session_func = [](signal_buffer** rec, signal_buffer** user, const signal_protocol_address* a, void* ud) {
    *user = nullptr;
    auto it = P(ud).sessions.find(Addr(a));
    if (it == P(ud).sessions.end()) return 0;
    *rec = Buf(it->second);
    return 1;
  };
  // The record is binary and may contain zero bytes, so it is copied by its length. The buffer
  // stays the library's; an older record for the same address is replaced.
  ss.store_session_func = [](const signal_protocol_address* a, uint8_t* r, size_t n, uint8_t*, size_t, void* ud) {
    P(ud).sessions[Addr(a)] = std::string(reinterpret_cast<char*>(r), n);
    return 0;
  };
  ss.contains_session_func = [](const signal_protocol_address* a, void* ud) {
    return int(P(ud).sessions.count(Addr(a)));
  };
  ss.user_data = &p;
  signal_protocol_pre_key_store ps{};
  // Runs when Bob decrypts Alice's first message. The pair is rebuilt and serialised on each call,
  // and the library takes over the resulting buffer. Any id other than that of the one key held is
  // reported as unknown.
  ps.load_pre_key = [](signal_buffer** rec, uint32_t id, void* ud) {
    if (id != P(ud).one_time.KeyID) return SG_ERR_INVALID_KEY_ID;
    ec_key_pair* pair = Pair(P(ud).one_time);
    session_pre_key* pk = nullptr;
    session_pre_key_create(&pk, id, pair);
    session_pre_key_serialize(rec, pk);
    SIGNAL_UNREF(pk);
    SIGNAL_UNREF(pair);
    return SG_SUCCESS;
  };
  // The one-time key stays in place after use; each party goes through just one handshake here.
  ps.remove_pre_key = [](uint32_t, void*) { return 0; };
  ps.contains_pre_key = [](uint32_t id, void* ud) { return int(id == P(ud).one_time.KeyID); };
  ps.user_data = &p;
  signal_protocol_signed_pre_key_store sps{};
  // A party has a single signed pre-key, so the id is not compared. The timestamp is 0 and the
  // signature has a fixed length of 64 bytes.
  sps.load_signed_pre_key = [](signal_buffer** rec, uint32_t id, void* ud) {
    ec_key_pair* pair = Pair(P(ud).signed_pre_key);
    session_signed_pre_key* spk = nullptr;
    session_signed_pre_key_create(&spk, id, 0, pair, P(ud).signed_pre_key.Signature->data(), 64);
    session_signed_pre_key_serialize(rec, spk);
    SIGNAL_UNREF(spk);
    SIGNAL_UNREF(pair);
    return SG_SUCCESS;
  };
  sps.contains_signed_pre_key = [](uint32_t, void*) { return 1; };
  sps.user_data = &p;
  signal_protocol_identity_key_store is{};
  // Both buffers are new copies that the library frees; the public half carries its type byte, the
  // private half is 32 plain bytes.
  is.get_identity_key_pair = [](signal_buffer** pub, signal_buffer** priv, void* ud) {
    *pub = Buf(Typed(P(ud).identity.Pub));
    *priv = Buf(std::string(reinterpret_cast<const char*>(P(ud).identity.Priv.data()), 32));
    return 0;
  };
  is.get_local_registration_id = [](void* ud, uint32_t* id) {
    *id = P(ud).regid;
    return 0;
  };
  // Identities are neither stored nor looked up, so the timed loop contains no identity storage
  // cost. MemStore below answers in the same way, which keeps the in-memory runs comparable.
  is.save_identity = [](const signal_protocol_address*, uint8_t*, size_t, void*) { return 0; };
  is.is_trusted_identity = [](const signal_protocol_address*, uint8_t*, size_t, void*) { return 1; };
  is.user_data = &p;
  signal_protocol_store_context_set_session_store(p.sc, &ss);
  signal_protocol_store_context_set_pre_key_store(p.sc, &ps);
  signal_protocol_store_context_set_signed_pre_key_store(p.sc, &sps);
  signal_protocol_store_context_set_identity_key_store(p.sc, &is);
}

// Each call builds a new cipher, and encrypting loads the session record, advances it and stores
// it again through the callbacks. That load and store for each message is part of what is
// measured.
std::string RawEncrypt(RawParty& from, const signal_protocol_address& to, const std::string& text,
                       int* type = nullptr) {
  session_cipher* c = nullptr;
  session_cipher_create(&c, from.sc, &to, signalcrypto::Global());
  ciphertext_message* m = nullptr;
  if (session_cipher_encrypt(c, reinterpret_cast<const uint8_t*>(text.data()), text.size(), &m) != 0) std::abort();
  // The serialised buffer belongs to the message, so it is copied out before the message is
  // released.
  std::string out = signalcrypto::BufferString(ciphertext_message_get_serialized(m));
  if (type) *type = ciphertext_message_get_type(m);
  SIGNAL_UNREF(m);
  session_cipher_free(c);
  return out;
}

void RawBenchmark(benchmark::State& state) {
  RawParty alice, bob;
  MakeRawStore(alice);
  MakeRawStore(bob);
  // Name, name length, device id: Bob is device 3 and Alice device 1.
  signal_protocol_address bob_addr{"2222", 4, 3}, alice_addr{"1111", 4, 1};
  ec_public_key* otk = nullptr;
  ec_public_key* spk = nullptr;
  ec_public_key* ik = nullptr;
  std::string t1 = Typed(bob.one_time.Pub), t2 = Typed(bob.signed_pre_key.Pub), t3 = Typed(bob.identity.Pub);
  curve_decode_point(&otk, reinterpret_cast<const uint8_t*>(t1.data()), 33, signalcrypto::Global());
  curve_decode_point(&spk, reinterpret_cast<const uint8_t*>(t2.data()), 33, signalcrypto::Global());
  curve_decode_point(&ik, reinterpret_cast<const uint8_t*>(t3.data()), 33, signalcrypto::Global());
  session_pre_key_bundle* bundle = nullptr;
  // The ids repeat those given when the keys were made: device 3 as in bob_addr, and 1 for the
  // signed key. The signature covers the 33-byte form of that key and is checked when the bundle
  // is processed.
  session_pre_key_bundle_create(&bundle, bob.regid, 3, bob.one_time.KeyID, otk, 1, spk,
                                bob.signed_pre_key.Signature->data(), 64, ik);
  session_builder* b = nullptr;
  session_builder_create(&b, alice.sc, &bob_addr, signalcrypto::Global());
  if (session_builder_process_pre_key_bundle(b, bundle) != 0) std::abort();
  session_builder_free(b);
  // Bob answers once so that Alice's session is fully established.
  std::string first = RawEncrypt(alice, bob_addr, "hello");
  // Until Alice has had an answer, her messages also carry the handshake keys, so this one must be
  // parsed as a pre-key message. Decrypting it creates Bob's side of the session.
  pre_key_signal_message* pm = nullptr;
  pre_key_signal_message_deserialize(&pm, reinterpret_cast<const uint8_t*>(first.data()), first.size(),
                                     signalcrypto::Global());
  session_cipher* bc = nullptr;
  session_cipher_create(&bc, bob.sc, &alice_addr, signalcrypto::Global());
  signal_buffer* plain = nullptr;
  if (session_cipher_decrypt_pre_key_signal_message(bc, pm, nullptr, &plain) != 0) std::abort();
  signal_buffer_free(plain);
  std::string reply = RawEncrypt(bob, alice_addr, "reply");
  // Bob's session came from a received message, so his reply is an ordinary one. Once Alice
  // decrypts it, her later messages drop the handshake keys, and these shorter messages are what
  // the loop times.
  signal_message* sm = nullptr;
  signal_message_deserialize(&sm, reinterpret_cast<const uint8_t*>(reply.data()), reply.size(), signalcrypto::Global());
  session_cipher* ac = nullptr;
  session_cipher_create(&ac, alice.sc, &bob_addr, signalcrypto::Global());
  if (session_cipher_decrypt_signal_message(ac, sm, nullptr, &plain) != 0) std::abort();
  signal_buffer_free(plain);
  // Only the loop is timed; the handshake above is not. The session carries on from one iteration
  // to the next.
  for (auto _ : state) {
    for (int i = 0; i < kMessages; i++)
      benchmark::DoNotOptimize(RawEncrypt(alice, bob_addr, "a message of ordinary size"));
  }
  // kIsRate divides the total by the elapsed time: 5 iterations count as 5000 messages.
  state.counters["msgs/s"] = benchmark::Counter(double(kMessages * state.iterations()), benchmark::Counter::kIsRate);
  SIGNAL_UNREF(pm);
  SIGNAL_UNREF(sm);
  SIGNAL_UNREF(bundle);
  SIGNAL_UNREF(otk);
  SIGNAL_UNREF(spk);
  SIGNAL_UNREF(ik);
  // The ciphers refer to the store contexts, so they are freed before those are destroyed.
  session_cipher_free(ac);
  session_cipher_free(bc);
  signal_protocol_store_context_destroy(alice.sc);
  signal_protocol_store_context_destroy(bob.sc);
}

// ---- the device adapter over session databases ----
struct Linked {
  std::shared_ptr<sqlstore::Container> c;
  std::shared_ptr<store::Device> d;
};

// Expects a path with no database yet, since it sets the JID without looking for a saved device.
// Any failure aborts, because a timing taken after a broken setup would mean nothing.
Linked OpenLinked(const std::filesystem::path& p, const std::string& jid) {
  Linked l;
  l.c = sqlstore::Container::NewWithDB(*sqlstore::OpenSessionDB(p), "sqlite3", nullptr);
  if (!l.c->Upgrade({})) std::abort();
  l.d = *l.c->GetFirstDevice({});
  l.d->SetID(*types::ParseJID(jid));
  WAAdv::ADVSignedDeviceIdentity a;
  a.set_details("d");
  a.set_accountsignature(std::string(64, 'a'));
  a.set_accountsignaturekey(std::string(32, 'k'));
  a.set_devicesignature(std::string(64, 's'));
  l.d->SetAccount(a);
  // Save comes last: the device row is keyed by the JID, and its account columns do not accept
  // NULL.
  if (!l.d->Save({})) std::abort();
  return l;
}

void AdapterBenchmark(benchmark::State& state, bool cached) {
  // The process id keeps simultaneous runs apart. Both variants of this benchmark use the same
  // folder name, so it is cleared at the start as well as at the end.
  auto dir = std::filesystem::temp_directory_path() / ("devstore-bench-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  {
    // Both devices live in an inner block so that they are released before the folder under them
    // is removed.
    Linked alice = OpenLinked(dir / "a.db", "1111:1@s.whatsapp.net");
    Linked bob = OpenLinked(dir / "b.db", "2222:3@s.whatsapp.net");
    store::SignalAddress bob_addr{"2222", 3}, alice_addr{"1111", 1};
    auto pk = bob.d->PreKeys()->GetOrGenPreKeys({}, 1);
    // The same handshake as in RawBenchmark: bundle, first message, then a reply from Bob, so that
    // the timed messages belong to an established session here too.
    if (!store::ProcessPreKeyBundle(*alice.d, {}, bob_addr, store::OwnPreKeyBundle(*bob.d, pk->at(0)))) std::abort();
    auto first = store::EncryptMessage(*alice.d, {}, bob_addr, "hello");
    if (!store::DecryptPreKeyMessage(*bob.d, {}, alice_addr, first->data)) std::abort();
    auto reply = store::EncryptMessage(*bob.d, {}, alice_addr, "reply");
    if (!store::DecryptMessage(*alice.d, {}, bob_addr, reply->data)) std::abort();
    for (auto _ : state) {
      if (cached) {
        // The cache is filled anew in each iteration, so one load and one write-back are spread
        // over 1000 messages and are part of the measured time.
        auto c = alice.d->WithCachedSessions({}, {bob_addr.String()});
        store::SignalContext sctx({}, c->Cache);
        for (int i = 0; i < kMessages; i++)
          benchmark::DoNotOptimize(store::EncryptMessage(*alice.d, sctx, bob_addr, "a message of ordinary size"));
        // Writes the advanced session back, so that the next iteration carries on from it and not
        // from the older stored state.
        if (!alice.d->PutCachedSessions(sctx)) std::abort();
      } else {
        // With an empty context there is no cache, so each message reads and writes its session in
        // the database.
        for (int i = 0; i < kMessages; i++)
          benchmark::DoNotOptimize(store::EncryptMessage(*alice.d, {}, bob_addr, "a message of ordinary size"));
      }
    }
    state.counters["msgs/s"] = benchmark::Counter(double(kMessages * state.iterations()), benchmark::Counter::kIsRate);
  }
  std::filesystem::remove_all(dir);
}

// The adapter over sessions kept in memory: what the JSON record form costs by itself.
class MemStore : public store::NoopStore {
 public:
  // Session records by address text. The overrides cover sessions and identities; other calls fall
  // through to NoopStore, so the handshake must be finished before this store is put in.
  std::map<std::string, std::string> sessions;
  base::Result<std::optional<store::Bytes>> GetSession(const store::Ctx&, const std::string& a) override {
    auto it = sessions.find(a);
    // No session is an empty optional, not an error.
    if (it == sessions.end()) return std::optional<store::Bytes>();
    return std::optional<store::Bytes>(it->second);
  }
  base::Status PutSession(const store::Ctx&, const std::string& a, const store::Bytes& s) override {
    sessions[a] = s;
    return base::Ok();
  }
  base::Result<bool> HasSession(const store::Ctx&, const std::string& a) override { return sessions.count(a) > 0; }
  base::Result<bool> IsTrustedIdentity(const store::Ctx&, const std::string&, const keys::Key&) override {
    return true;
  }
  base::Status PutIdentity(const store::Ctx&, const std::string&, const keys::Key&) override { return base::Ok(); }
};

// The handshake still runs over the databases, because it needs pre-keys that MemStore does not
// provide. Only the timed part runs from memory.
void AdapterMemoryBenchmark(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / ("devstore-bench-m-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  {
    Linked alice = OpenLinked(dir / "a.db", "1111:1@s.whatsapp.net");
    Linked bob = OpenLinked(dir / "b.db", "2222:3@s.whatsapp.net");
    store::SignalAddress bob_addr{"2222", 3}, alice_addr{"1111", 1};
    auto pk = bob.d->PreKeys()->GetOrGenPreKeys({}, 1);
    if (!store::ProcessPreKeyBundle(*alice.d, {}, bob_addr, store::OwnPreKeyBundle(*bob.d, pk->at(0)))) std::abort();
    auto first = store::EncryptMessage(*alice.d, {}, bob_addr, "hello");
    if (!store::DecryptPreKeyMessage(*bob.d, {}, alice_addr, first->data)) std::abort();
    auto reply = store::EncryptMessage(*bob.d, {}, alice_addr, "reply");
    if (!store::DecryptMessage(*alice.d, {}, bob_addr, reply->data)) std::abort();
    // Move Alice's established session into memory.
    auto mem = std::make_shared<MemStore>();
    // This has to come before SetAllStores, after which Sessions() would no longer reach the
    // database. The two dereferences unwrap the result and then the optional, so the session must
    // exist.
    mem->sessions[bob_addr.String()] = **alice.d->Sessions()->GetSession({}, bob_addr.String());
    alice.d->SetAllStores(mem);
    for (auto _ : state) {
      for (int i = 0; i < kMessages; i++)
        benchmark::DoNotOptimize(store::EncryptMessage(*alice.d, {}, bob_addr, "a message of ordinary size"));
    }
    state.counters["msgs/s"] = benchmark::Counter(double(kMessages * state.iterations()), benchmark::Counter::kIsRate);
    // Size of the record as it stands after the last message, to be read beside the timing.
    state.counters["record_bytes"] = double(mem->sessions[bob_addr.String()].size());
  }
  std::filesystem::remove_all(dir);
}

// The shared "Encrypt1000/" prefix lets one filter pick out the whole comparison.
BENCHMARK(RawBenchmark)->Name("Encrypt1000/libsignal_in_memory")->Unit(benchmark::kMillisecond);
BENCHMARK(AdapterMemoryBenchmark)->Name("Encrypt1000/adapter_memory_json")->Unit(benchmark::kMillisecond);
// The last argument is bound to cached: false here for the direct path, true below for the session
// cache.
BENCHMARK_CAPTURE(AdapterBenchmark, direct, false)
    ->Name("Encrypt1000/adapter_sqlite_json")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(AdapterBenchmark, cached, true)
    ->Name("Encrypt1000/adapter_session_cache")
    ->Unit(benchmark::kMillisecond);

}  // namespace

// Expands to main(), so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
