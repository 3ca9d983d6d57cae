/*
 * Decrypts incoming pairwise and group ciphertexts over the Signal stores, strips their padding
 * and turns library failures into errors a caller can tell apart. decryptDM and decryptGroupMsg
 * check that the bytes parse, then hand the real decryption as a callback to bufferedDecrypt,
 * which can answer a redelivered ciphertext from the event buffer instead. A sender key installed
 * by handleSenderKeyDistributionMessage must be in place before a group message from that sender
 * opens. These three entry points share signal_lock_, held while session or sender key state is
 * read and changed.
 */
#include "corvimbel/client/decrypt.h"

#include <openssl/evp.h>

#include "base/encoding.h"
#include "base/time.h"
#include "corvimbel/client/internal.h"
#include "corvimbel/client/msgstanza.h"
#include "corvimbel/client/receive.h"
#include "corvimbel/events/events.h"
#include "corvimbel/store/signal.h"

namespace corvimbel {

const base::Error ErrOldCounter("received message with old counter");
const base::Error ErrNoSenderKey("no sender key");
// A reference to the store's own object, not a copy, so an untrusted identity error can pass up
// from the store untranslated and still match under this name.
const base::Error& ErrUntrustedIdentity = store::ErrUntrustedIdentity;
const base::Error ErrEventAlreadyProcessed("event was already processed");
const base::Error ErrBufferedEventDB("event buffer database error");

namespace {

// libsignal's wording of the cases the receive path acts on, as this package's values.
base::Error Recognised(const base::Error& err) {
  // Only the duplicate case is translated. An untrusted identity passes through as it is, and a
  // missing session is left to decryptGroupMsg, since it means a missing sender key only for group
  // messages.
  if (err.Is(store::ErrDuplicateMessage)) return ErrOldCounter;
  return err;
}

base::Error StepError(const std::string& step, const base::Error& cause) { return base::Wrap(step, cause); }

// Go's default time text: "2006-01-02 15:04:05.999999999 +0000 UTC".
std::string LongTimeText(base::Time t) {
  // For example "2023-11-14T22:13:20Z" becomes "2023-11-14 22:13:20 +0000 UTC". The zone suffix is
  // fixed text, so the formatted time has to be in UTC already.
  std::string s = base::FormatRFC3339(t);
  if (auto p = s.find('T'); p != std::string::npos) s[p] = ' ';
  if (!s.empty() && s.back() == 'Z') s.pop_back();
  return s + " +0000 UTC";
}

std::string BytesText(const binary::Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

// For "cipher" with {"normal", "x"} the hashed bytes are cipher 00 normal 00 x 00 00. The inputs
// and their order are part of the key under which events are buffered, so changing either makes
// stored events unfindable.
std::array<uint8_t, 32> CiphertextHash(std::string_view ciphertext, const std::vector<std::string>& extra) {
  std::array<uint8_t, 32> out{};
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  EVP_DigestUpdate(md, ciphertext.data(), ciphertext.size());
  // One buffer serves both uses: its first byte alone separates the inputs, and both bytes
  // together end the list.
  const uint8_t zero[2] = {0, 0};
  for (const auto& e : extra) {
    EVP_DigestUpdate(md, zero, 1);
    EVP_DigestUpdate(md, e.data(), e.size());
  }
  EVP_DigestUpdate(md, zero, 2);
  unsigned int n = 0;
  EVP_DigestFinal_ex(md, out.data(), &n);
  EVP_MD_CTX_free(md);
  return out;
}

base::Result<Receiver::DecryptResult> Receiver::decryptDM(const base::Context& ctx, const binary::Node& child,
                                                          const types::JID& from, bool is_prekey,
                                                          base::Time server_ts) {
  const binary::Bytes* content = child.Content.AsBytes();
  if (!content) return base::Fail(base::Error("message content is not a byte slice"));
  std::string data = BytesText(*content);
  // Built from the sending device, so each device of a user has a session of its own.
  store::SignalAddress addr = store::NewSignalAddress(from);
  store::SignalContext sctx(ctx);
  if (is_prekey) {
    auto state = child.Attrs.find("state");
    // A missing attribute or any other value keeps the normal context, whose session writes are
    // stored. The swap has to come before the decrypt callbacks run, because they capture sctx by
    // reference.
    if (state != child.Attrs.end() && state->second.Text() == "false") {
      log_->Debugf("Not storing session from stateless prekey message from {}", from.String());
      // Session writes land in a cache of this one operation that nobody writes back,
      // so the stored session of the device stays as it was.
      sctx = store::SignalContext(ctx, std::make_shared<store::SessionCache>());
    }
  }
  base::Result<DecryptResult> res;
  base::MutexLock signal_lock(signal_lock_);
  if (is_prekey) {
    if (auto st = store::ParseSignalBytes(store::SignalBytesKind::PreKeyMessage, data); !st) {
      return base::Fail(StepError("failed to parse prekey message", st.error()));
    }
    // The callback runs only when the buffer has no record of this ciphertext. The tag "prekey"
    // and the sender go into the hash, so the same bytes from another sender or of another kind
    // count as another event.
    res = bufferedDecrypt(
        ctx, data, server_ts,
        [&](const base::Context&) -> base::Result<std::string> {
          auto pt = store::DecryptPreKeyMessage(*store_, sctx, addr, data);
          // One retry at most: the stored identity and session are deleted, then the same bytes
          // are decrypted again. If the second attempt fails too, its error goes through the
          // common check below.
          if (!pt && opts_.AutoTrustIdentity && pt.error().Is(ErrUntrustedIdentity)) {
            log_->Warnf(
                "Got {} error while trying to decrypt prekey message from {}, clearing stored identity and retrying",
                pt.error().What(), from.String());
            if (auto st = ClearUntrustedIdentity(ctx, from); !st) {
              return base::Fail(StepError("failed to clear untrusted identity", st.error()));
            }
            pt = store::DecryptPreKeyMessage(*store_, sctx, addr, data);
          }
          if (!pt) return base::Fail(Recognised(pt.error()));
          return pt;
        },
        {"prekey", from.String()});
    if (!res) return base::Fail(StepError("failed to decrypt prekey message", res.error()));
  } else {
    if (auto st = store::ParseSignalBytes(store::SignalBytesKind::Message, data); !st) {
      return base::Fail(StepError("failed to parse normal message", st.error()));
    }
    res = bufferedDecrypt(ctx, data, server_ts,
                          [&](const base::Context&) -> base::Result<std::string> {
                            auto pt = store::DecryptMessage(*store_, sctx, addr, data);
                            if (!pt) return base::Fail(Recognised(pt.error()));
                            return pt;
                          },
                          {"normal", from.String()});
    if (!res) return base::Fail(StepError("failed to decrypt normal message", res.error()));
  }
  // Unpadding touches just the local result, so other Signal work need not wait for it.
  signal_lock.Unlock();
  auto version = child.AttrGetter().GetInt64("v", true).first;
  // The buffer holds the plaintext still padded, so one replayed from there takes this same path.
  // The version decides the treatment: padding is stripped for 2, while a version 3 plaintext
  // comes back whole.
  auto unpadded = unpadMessage(std::move(res->Plaintext), static_cast<int>(version));
  if (!unpadded) return base::Fail(StepError("failed to unpad message", unpadded.error()));
  res->Plaintext = std::move(*unpadded);
  return res;
}

base::Result<Receiver::DecryptResult> Receiver::decryptGroupMsg(const base::Context& ctx, const binary::Node& child,
                                                                const types::JID& from, const types::JID& chat,
                                                                base::Time server_ts) {
  const binary::Bytes* content = child.Content.AsBytes();
  if (!content) return base::Fail(base::Error("message content is not a byte slice"));
  std::string data = BytesText(*content);
  std::string group = chat.String();
  store::SignalAddress sender = store::NewSignalAddress(from);
  if (auto st = store::ParseSignalBytes(store::SignalBytesKind::SenderKeyMessage, data); !st) {
    return base::Fail(StepError("failed to parse group message", st.error()));
  }
  base::MutexLock signal_lock(signal_lock_);
  auto res = bufferedDecrypt(ctx, data, server_ts,
                             [&](const base::Context& c) -> base::Result<std::string> {
                               // Uses the context that bufferedDecrypt passes in, so with the
                               // buffer on, the sender key work runs under the context of the
                               // decryption transaction.
                               auto pt = store::GroupDecrypt(*store_, store::SignalContext(c), group, sender, data);
                               if (!pt) {
                                 // libsignal reports a missing sender key as a missing session.
                                 if (pt.error().Is(store::ErrNoSession)) return base::Fail(ErrNoSenderKey);
                                 return base::Fail(Recognised(pt.error()));
                               }
                               return pt;
                             },
                             {"senderkey", group, from.String()});
  signal_lock.Unlock();
  if (!res) return base::Fail(StepError("failed to decrypt group message", res.error()));
  auto version = child.AttrGetter().GetInt64("v", true).first;
  auto unpadded = unpadMessage(std::move(res->Plaintext), static_cast<int>(version));
  // Returned without a step prefix, unlike in decryptDM, so an empty plaintext reads just
  // "plaintext is empty".
  if (!unpadded) return base::Fail(unpadded.error());
  res->Plaintext = std::move(*unpadded);
  return res;
}

// Failures are logged and not returned. A caller learns of a key that was not installed when a
// later group message fails with ErrNoSenderKey.
void Receiver::handleSenderKeyDistributionMessage(const base::Context& ctx, const types::JID& chat,
                                                  const types::JID& from, const std::string& axolotl_skdm) {
  std::string group = chat.String();
  store::SignalAddress sender = store::NewSignalAddress(from);
  if (auto st = store::ParseSignalBytes(store::SignalBytesKind::SenderKeyDistribution, axolotl_skdm); !st) {
    log_->Errorf("Failed to parse sender key distribution message from {} for {}: {}", from.String(), group,
                 st.error().What());
    return;
  }
  base::MutexLock signal_lock(signal_lock_);
  auto st = store::ProcessSenderKeyDistribution(*store_, store::SignalContext(ctx), group, sender, axolotl_skdm);
  if (!st) {
    signal_lock.Unlock();
    log_->Errorf("Failed to process sender key distribution message from {} for {}: {}", from.String(), group,
                 st.error().What());
    return;
  }
  signal_lock.Unlock();
  log_->Debugf("Processed sender key distribution message from {} in {}", sender.String(), group);
}

// With the buffer off this simply runs step. With it on there are three outcomes: a stored
// plaintext is returned, a record without plaintext gives ErrEventAlreadyProcessed, and an unknown
// ciphertext is decrypted and recorded. Callers hold signal_lock_ throughout.
base::Result<Receiver::DecryptResult> Receiver::bufferedDecrypt(
    const base::Context& ctx, std::string_view ciphertext, base::Time server_ts,
    const std::function<base::Result<std::string>(const base::Context&)>& step,
    const std::vector<std::string>& extra_hash_inputs) {
  DecryptResult out;
  if (!opts_.EnableDecryptedEventBuffer) {
    auto pt = step(ctx);
    if (!pt) return base::Fail(pt.error());
    out.Plaintext = std::move(*pt);
    return out;
  }
  out.Hash = CiphertextHash(ciphertext, extra_hash_inputs);
  // The lookup key is the 32 raw digest bytes. The hex form is for the log lines only.
  std::string hash(reinterpret_cast<const char*>(out.Hash.data()), out.Hash.size());
  std::string hash_hex = base::HexEncode(hash);
  auto buf = store_->GetEventBuffer();
  if (!buf) {
    return base::Fail(base::Error(ErrBufferedEventDB.What() + ": failed to get buffered event: no event buffer store",
                                  ErrBufferedEventDB));
  }
  auto got = buf->GetBufferedEvent(ctx, hash);
  if (!got) {
    return base::Fail(base::Error(ErrBufferedEventDB.What() + ": failed to get buffered event: " + got.error().What(),
                                  ErrBufferedEventDB));
  }
  if (*got) {
    const store::BufferedEvent& ev = **got;
    std::string inserted = LongTimeText(ev.InsertTime);
    if (ev.Plaintext) {
      log_->Debugf("Returning previously decrypted plaintext ciphertext_hash={} insertion_time={}", hash_hex, inserted);
      out.Plaintext = *ev.Plaintext;
      return out;
    }
    log_->Debugf("Returning event already processed error ciphertext_hash={} insertion_time={}", hash_hex, inserted);
    return base::Fail(base::Error(ErrEventAlreadyProcessed.What() + " at " + inserted, ErrEventAlreadyProcessed));
  }
  // Step and record share one transaction, because a decryption uses up its message counter: were
  // the plaintext lost after that, a redelivery could not be decrypted again.
  auto st = buf->DoDecryptionTxn(ctx, [&](const base::Context& tctx) -> base::Status {
    auto pt = step(tctx);
    // Leaves before the put, so a failed decryption records nothing and the next delivery tries
    // again.
    if (!pt) return base::Fail(pt.error());
    if (auto put = buf->PutBufferedEvent(tctx, hash, *pt, server_ts); !put) {
      return base::Fail(
          base::Error(ErrBufferedEventDB.What() + ": failed to save decrypted event to buffer: " + put.error().What(),
                      ErrBufferedEventDB));
    }
    // Moved out only after the put, which still reads it.
    out.Plaintext = std::move(*pt);
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  log_->Debugf("Successfully decrypted and saved event ciphertext_hash={}", hash_hex);
  return out;
}

// decryptDM calls this with signal_lock_ held, so it must not take that lock itself.
base::Status Receiver::ClearUntrustedIdentity(const base::Context& ctx, const types::JID& device) {
  std::string addr = store::NewSignalAddress(device).String();
  auto ids = store_->Identities();
  auto sessions = store_->Sessions();
  // Both stores are checked before anything is deleted, so a missing one leaves the other
  // untouched.
  if (!ids || !sessions) return base::Fail(base::Error("failed to delete identity: the device has no stores"));
  if (auto st = ids->DeleteIdentity(ctx, addr); !st)
    return base::Fail(StepError("failed to delete identity", st.error()));
  if (auto st = sessions->DeleteSession(ctx, addr); !st) {
    return base::Fail(StepError("failed to delete session", st.error()));
  }
  // Reached only once both deletions succeeded, so no change is reported for a failed reset.
  events::IdentityChange evt;
  evt.JID = device;
  evt.Timestamp = clock_->Now();
  evt.Implicit = true;
  // The event is captured by value, since the local is gone once this returns. It goes through
  // deps_.go rather than a direct call, so receivers of the event should not count on it having
  // arrived when the decrypt returns.
  deps_.go([this, evt] { DispatchEvent(evt); });
  return base::Ok();
}

void Receiver::MigrateSessionStore(const base::Context& ctx, const types::JID& pn, const types::JID& lid) {
  auto sessions = store_->Sessions();
  // A missing store is turned into an error status, so both failures end in the one log line
  // below.
  base::Status st = sessions ? sessions->MigratePNToLID(ctx, pn, lid)
                             : base::Status(base::Fail(base::Error("the device has no session store")));
  if (!st)
    log_->Errorf("Failed to migrate signal store from {} to {}: {}", pn.String(), lid.String(), st.error().What());
}

}  // namespace corvimbel
