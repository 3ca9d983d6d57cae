/*
 * Takes history notifications through download, inflation, parsing, reporting and storage. Queue
 * feeds a single loop task, which calls Download for one notification at a time, dispatches the
 * blob as an event and then asks for the media to be deleted. Download passes the parsed blob to a
 * separate storage task, or stores it before returning when the caller asks for that. Each of the
 * two tasks has its own queue, mutex and running flag, and work left over when the client stops
 * stays queued. Changes to the device record go through a third mutex.
 */
#include "corvimbel/client/history.h"

#include <fmt/format.h>

#include "base/inflate.h"
#include "corvimbel/client/internal.h"
#include "corvimbel/events/events.h"
#include "corvimbel/proto/protoutil.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "waWeb/WAWebProtobufsWeb.pb.h"

namespace corvimbel {

using types::JID;
namespace hs = WAWebProtobufsHistorySync;
using namespace std::chrono_literals;

namespace {

// The loop ends after this long without a notification; the next one starts it again.
constexpr base::Duration kHistorySyncIdle = 60s;
// Compared with the raw syncType number in store(), where it selects the push-name branch.
constexpr int kPushNameSync = 4;

// Inflates one whole zlib stream, refusing output beyond limit bytes.
base::Result<std::string> Inflate(std::string_view data, size_t limit) {
  // The header is checked on its own first, so data that is not zlib is reported differently from
  // a stream that breaks later on.
  if (auto st = base::CheckCompressedHeader(data, base::Compression::Zlib); !st) {
    return base::Fail(base::Wrap("failed to prepare to decompress", st.error()));
  }
  auto out = base::Inflate(data, base::Compression::Zlib, limit);
  // The limit error gets its own text naming the option, so that whoever reads the log knows which
  // setting refused the blob.
  if (!out && out.error().Is(base::ErrInflateLimit)) {
    return base::Fail(
        base::Wrap("failed to decompress",
                   base::Error(fmt::format(
                       "history sync blob inflates to more than {} bytes (Client.MaxHistorySyncSize)", limit))));
  }
  if (!out) return base::Fail(base::Wrap("failed to decompress", out.error()));
  return out;
}

}  // namespace

base::Result<std::shared_ptr<const hs::HistorySync>> Client::DownloadHistorySync(
    const base::Context& ctx, const WAWebProtobufsE2E::HistorySyncNotification& notif, bool store_synchronously) {
  return history_->Download(ctx, notif, store_synchronously);
}

HistorySyncer::HistorySyncer(Deps deps) : deps_(std::move(deps)) {}

// Returns the parsed blob whether or not its storage succeeds, as storage failures are logged and
// not returned. An error here means that fetching, inflating or parsing failed, and in that case
// nothing has been stored.
base::Result<std::shared_ptr<const hs::HistorySync>> HistorySyncer::Download(
    const base::Context& ctx, const WAWebProtobufsE2E::HistorySyncNotification& notif, bool store_synchronously) {
  std::string compressed;
  // A small blob can travel inside the notification itself, which saves the download. Inline data
  // is compressed too and goes through the same inflate step and size limit.
  if (notif.has_initialhistbootstrapinlinepayload()) {
    compressed = notif.initialhistbootstrapinlinepayload();
  } else {
    auto data = deps_.download(ctx, notif);
    if (!data) return base::Fail(base::Wrap("failed to download", data.error()));
    compressed = std::move(*data);
  }
  auto raw = Inflate(compressed, deps_.opts->MaxHistorySyncSize);
  if (!raw) return base::Fail(raw.error());
  compressed.clear();
  auto blob = std::make_shared<hs::HistorySync>();
  if (auto st = proto::Unmarshal(*raw, blob.get()); !st)
    return base::Fail(base::Wrap("failed to unmarshal", st.error()));
  deps_.log->Debugf("Received history sync (type {}, chunk {}, progress {})",
                    proto::EnumName(hs::HistorySync_HistorySyncType_descriptor(), proto::EnumNumber(*blob, "syncType")),
                    blob->chunkorder(), blob->progress());
  // From here the blob is const, because the caller and the storage task may read it at the same
  // time without a lock.
  std::shared_ptr<const hs::HistorySync> out = std::move(blob);
  if (store_synchronously) {
    // Runs on the caller's thread and bypasses the storage queue, so it is not ordered against
    // blobs still waiting there.
    store(ctx, *out);
  } else if (ctx.Err()) {
    // The client is stopping: no new storage task may start now, as it would outlive
    // the stop. The blob's steps run before those of the next one.
    base::MutexLock g(history_store_mu_);
    history_store_queue_.push_back(out);
  } else {
    queueStorage(out);
  }
  return out;
}

// ---- The loop ----

void HistorySyncer::Queue(std::shared_ptr<const Notification> notification) {
  {
    base::MutexLock g(history_sync_mu_);
    history_sync_notifications_.push_back(std::move(notification));
  }
  history_sync_cv_.notify_all();
  // The notification is already in the queue at this point, so a newly started loop finds it at
  // once, and a loop that is just ending sees it in its final check.
  startLoop();
}

void HistorySyncer::startLoop() {
  bool expected = false;
  // The exchange from false to true lets one caller through, which keeps it to a single loop
  // however many threads call Queue.
  if (!history_sync_handler_started_.compare_exchange_strong(expected, true)) return;
  if (!deps_.go_background([this](const base::Context& ctx) { loop(ctx); })) {
    // Clearing the flag lets the next Queue call try again; the notification stays queued until
    // then.
    history_sync_handler_started_ = false;
  }
}

void HistorySyncer::loop(const base::Context& ctx) {
  try {
    for (;;) {
      std::shared_ptr<const WAWebProtobufsE2E::HistorySyncNotification> notif;
      {
        // A new timer is made for each round, so the idle time counts from the end of the previous
        // blob. A notification after 50 seconds is handled, and then a full 60 seconds start
        // again.
        auto [idle_ctx, release] = deps_.clock->After(ctx, kHistorySyncIdle);
        base::MutexLock lk(history_sync_mu_);
        bool got = idle_ctx.Wait(lk.Native(), history_sync_cv_,
                                 [&]() REQUIRES(history_sync_mu_) { return !history_sync_notifications_.empty(); });
        // If the client is stopping, the notification is left in the queue even though the wait
        // found it, and the loop ends below with notif still null.
        if (got && !ctx.Err()) {
          notif = history_sync_notifications_.front();
          history_sync_notifications_.pop_front();
        }
        lk.Unlock();
        release();
      }
      // Null means that the idle time ran out or the context ended.
      if (!notif) break;
      auto blob = Download(ctx, *notif, false);
      if (!blob) {
        if (ctx.Err()) {
          // Cut short by a disconnect, not by the blob: keep it for the next loop.
          base::MutexLock g(history_sync_mu_);
          history_sync_notifications_.push_front(std::move(notif));
          break;
        }
        deps_.log->Errorf("Failed to download history sync: {}", blob.error().What());
        // A blob that fails for its own reasons is dropped after the log line, so one bad blob
        // does not hold up those behind it.
        continue;
      }
      // The event goes out before the deletion request, so the media is still on the host while
      // the application's handlers run. A failed deletion is just logged, as the blob has already
      // been handed over.
      deps_.dispatch(Event(events::HistorySync{*blob, notif}));
      if (auto st = deps_.delete_media(ctx, *notif); !st) {
        deps_.log->Warnf("Failed to delete history sync media from server: {}", st.error().What());
      }
    }
  } catch (const std::exception& e) {
    deps_.log->Errorf("History sync handler panicked: {}\n{}", e.what(), "");
  }
  // The flag must be cleared before the queue is checked again. A notification queued after the
  // last wait but before this line finds the flag still true, so its startLoop does nothing; the
  // check below picks it up.
  history_sync_handler_started_ = false;
  // A stopping client leaves what is queued for the next connection's first notification.
  if (ctx.Err()) return;
  bool waiting;
  {
    base::MutexLock g(history_sync_mu_);
    waiting = !history_sync_notifications_.empty();
  }
  if (!waiting) return;
  bool expected = false;
  // Fails when a Queue call has started a new loop in the meantime; that loop will take the
  // waiting notifications.
  if (!history_sync_handler_started_.compare_exchange_strong(expected, true)) return;
  deps_.log->Warnf("New history sync notifications appeared after loop stopped, restarting loop...");
  if (!deps_.go_background([this](const base::Context& c) { loop(c); })) {
    history_sync_handler_started_ = false;
  }
}

// ---- Storage ----

void HistorySyncer::queueStorage(std::shared_ptr<const hs::HistorySync> blob) {
  // The blob is added and the running flag read under one lock, and the task clears the flag under
  // the same lock that showed it an empty queue. A blob therefore cannot slip in between, and no
  // second check as in loop() is needed.
  base::MutexLock g(history_store_mu_);
  history_store_queue_.push_back(std::move(blob));
  if (history_store_running_) return;
  history_store_running_ = true;
  bool started = deps_.go_background([this](const base::Context& ctx) {
    for (;;) {
      std::shared_ptr<const hs::HistorySync> next;
      {
        base::MutexLock l(history_store_mu_);
        // A stopping client keeps the rest queued; the next blob's storage runs them.
        if (history_store_queue_.empty() || ctx.Err()) {
          history_store_running_ = false;
          return;
        }
        next = std::move(history_store_queue_.front());
        history_store_queue_.pop_front();
      }
      // Runs without the mutex, so new blobs can be queued during slow store calls. A single task
      // drains the queue, which keeps the blobs in arrival order.
      store(ctx, *next);
    }
  });
  // The blob stays queued, and the next queueStorage call tries to start a task for it.
  if (!started) history_store_running_ = false;
}

// Runs the storage steps in a fixed order. Each step logs its own failure and the next one still
// runs, so a failed salt, for example, does not cost the message secrets.
void HistorySyncer::store(const base::Context& ctx, const hs::HistorySync& blob) {
  if (auto st = deps_.store_nct_salt(ctx, blob.nctsalt()); !st) {
    deps_.log->Warnf("Failed to store NCT salt from history sync: {}", st.error().What());
  }
  // Comes before the conversations because storeMessageSecrets looks up LIDs by phone number and
  // can then find the pairs from this same blob.
  if (blob.phonenumbertolidmappings_size() > 0) storePNLIDMappings(ctx, blob);
  // The two branches exclude each other: conversations in a push-name blob are not searched for
  // secrets or tokens.
  if (proto::EnumNumber(blob, "syncType") == kPushNameSync) {
    std::vector<HistoricalPushName> names;
    names.reserve(static_cast<size_t>(blob.pushnames_size()));
    for (const auto& p : blob.pushnames()) names.push_back({p.id(), p.pushname()});
    deps_.store_push_names(ctx, names);
  } else if (blob.conversations_size() > 0) {
    storeMessageSecrets(ctx, blob);
  }
  if (blob.has_globalsettings()) storeGlobalSettings(ctx, blob.globalsettings());
  if (blob.has_companionmetanonce()) storeCompanionMetaNonce(ctx, blob.companionmetanonce());
}

// Gathers the pairs that parse and stores them in one call. A pair with an unreadable side is
// logged and skipped without affecting the rest.
void HistorySyncer::storePNLIDMappings(const base::Context& ctx, const hs::HistorySync& blob) {
  std::vector<store::LIDMapping> pairs;
  for (const auto& m : blob.phonenumbertolidmappings()) {
    auto pn = types::ParseJID(m.pnjid());
    if (!pn) {
      deps_.log->Errorf("Failed to parse phone number from history sync pn_jid={} lid_jid={}: {}", m.pnjid(),
                        m.lidjid(), pn.error().What());
      continue;
    }
    // Brings legacy addresses to the default server, so the mapping is found when the number is
    // later looked up under that server.
    if (pn->Server == types::LegacyUserServer) pn->Server = types::DefaultUserServer;
    auto lid = types::ParseJID(m.lidjid());
    if (!lid) {
      deps_.log->Errorf("Failed to parse LID from history sync pn_jid={} lid_jid={}: {}", m.pnjid(), m.lidjid(),
                        lid.error().What());
      continue;
    }
    pairs.push_back({*lid, *pn});
  }
  auto lids = deps_.store->LIDs();
  base::Status st = lids ? lids->PutManyLIDMappings(ctx, pairs) : base::Fail(base::Error("no LID store"));
  if (!st) {
    deps_.log->Errorf("Failed to store phone number to LID mappings from history sync pair_count={}: {}", pairs.size(),
                      st.error().What());
    return;
  }
  deps_.log->Debugf("Stored PN-LID mappings from history sync pair_count={}", pairs.size());
}

void HistorySyncer::storeMessageSecrets(const base::Context& ctx, const hs::HistorySync& blob) {
  JID own = deps_.store->GetJID().ToNonAD();
  // Without an own address, messages sent from this account could not be given a sender, so
  // nothing from the conversations is stored.
  if (own.IsZero()) return;
  auto lids = deps_.store->LIDs();
  std::vector<store::MessageSecretInsert> secrets;
  std::vector<store::PrivacyToken> tokens;
  for (const auto& conv : blob.conversations()) {
    auto parsed_chat = types::ParseJID(conv.id());
    if (!parsed_chat || parsed_chat->IsZero()) continue;
    const JID& chat = *parsed_chat;

    // Privacy tokens are filed under the user's LID when a mapping is known, and under the phone
    // number otherwise. For groups and other chats owner stays empty, which skips the token.
    JID owner;
    if (chat.Server == types::HiddenUserServer) {
      owner = chat;
    } else if (chat.Server == types::DefaultUserServer) {
      owner = chat;
      if (lids) {
        if (auto lid = lids->GetLIDForPN(ctx, chat); lid && !lid->IsZero()) owner = *lid;
      }
    }
    // A token without its time cannot be ordered against the stored one, so it is
    // not stored; one without its sender time keeps the stored sender time.
    if (!owner.IsZero() && conv.has_tctoken() && conv.has_tctokentimestamp()) {
      store::PrivacyToken t;
      t.User = owner;
      t.Token = conv.tctoken();
      t.Timestamp = base::Time{} + std::chrono::seconds(static_cast<int64_t>(conv.tctokentimestamp()));
      if (conv.has_tctokensendertimestamp()) {
        t.SenderTimestamp = base::Time{} + std::chrono::seconds(static_cast<int64_t>(conv.tctokensendertimestamp()));
      }
      tokens.push_back(std::move(t));
    } else if (!owner.IsZero() && conv.has_tctoken()) {
      deps_.log->Debugf("Skipping privacy token of {} from history sync: it has no timestamp", chat.String());
    }

    for (const auto& hmsg : conv.messages()) {
      const auto& web = hmsg.message();
      if (!web.has_messagesecret()) continue;
      JID sender;
      // The sender is found in order: the own account, the other side of a one-to-one chat, the
      // participant in the key, then the participant on the message. The last is tried only when
      // the key's participant is empty, not when it fails to parse.
      if (web.key().fromme()) {
        sender = own;
      } else if (chat.Server == types::DefaultUserServer || chat.Server == types::HiddenUserServer) {
        sender = chat;
      } else if (!web.key().participant().empty()) {
        if (auto p = types::ParseJID(web.key().participant())) sender = *p;
      } else if (!web.participant().empty()) {
        if (auto p = types::ParseJID(web.participant())) sender = *p;
      }
      // Chat, sender and message id together identify a secret, so a message lacking its sender or
      // id is left out.
      if (sender.IsZero() || web.key().id().empty()) continue;
      // The chat is stored as the blob names it; unlike the token owner above, it is not switched
      // to a LID.
      secrets.push_back({chat, sender, web.key().id(), web.messagesecret()});
    }
  }
  if (!secrets.empty()) {
    deps_.log->Debugf("Storing {} message secret keys in history sync", secrets.size());
    auto store = deps_.store->MsgSecrets();
    base::Status st =
        store ? store->PutMessageSecrets(ctx, secrets) : base::Fail(base::Error("no message secret store"));
    if (!st) {
      deps_.log->Errorf("Failed to store message secret keys in history sync: {}", st.error().What());
    } else {
      deps_.log->Infof("Stored {} message secret keys from history sync", secrets.size());
    }
  }
  if (!tokens.empty()) {
    deps_.log->Debugf("Storing {} privacy tokens in history sync", tokens.size());
    auto store = deps_.store->PrivacyTokens();
    base::Status st = store ? store->PutPrivacyTokens(ctx, tokens) : base::Fail(base::Error("no privacy token store"));
    if (!st) {
      deps_.log->Errorf("Failed to store privacy tokens in history sync: {}", st.error().What());
    } else {
      deps_.log->Infof("Stored {} privacy tokens from history sync", tokens.size());
    }
  }
}

void HistorySyncer::storeGlobalSettings(const base::Context& ctx, const hs::GlobalSettings& settings) {
  // An unset timestamp reads as 0 and is skipped, since 0 also marks "not stored yet" in the
  // device record.
  if (settings.chatdblidmigrationtimestamp() > 0)
    StoreLIDMigrationTimestamp(ctx, settings.chatdblidmigrationtimestamp());
}

void HistorySyncer::storeCompanionMetaNonce(const base::Context& ctx, const std::string& nonce) {
  if (nonce.empty()) return;
  // Held from the read to the end of the save, so a concurrent change to the record's history
  // fields cannot come between the old value and its possible rollback.
  base::MutexLock g(device_record_mu_);
  std::string old = deps_.store->CompanionMetaNonce();
  if (nonce == old) return;
  deps_.store->SetCompanionMetaNonce(nonce);
  if (auto st = deps_.store->Save(ctx); !st) {
    // Puts the old nonce back, so that the same nonce arriving again is seen as new and saved, not
    // taken as unchanged.
    deps_.store->SetCompanionMetaNonce(old);
    deps_.log->Errorf("Failed to save companion meta nonce: {}", st.error().What());
    return;
  }
  deps_.log->Debugf("Saved companion meta nonce");
}

void HistorySyncer::StoreLIDMigrationTimestamp(const base::Context& ctx, int64_t ts) {
  base::MutexLock g(device_record_mu_);
  // The first stored time wins: once 1700000000 is saved, a later call with 1800000000 changes
  // nothing.
  if (deps_.store->LIDMigrationTimestamp() != 0) return;
  deps_.store->SetLIDMigrationTimestamp(ts);
  if (auto st = deps_.store->Save(ctx); !st) {
    // Left unset, so that the next payload that carries the time tries again.
    deps_.store->SetLIDMigrationTimestamp(0);
    deps_.log->Errorf("Failed to save chat DB LID migration timestamp lid_migration_timestamp={}: {}", ts,
                      st.error().What());
    return;
  }
  deps_.log->Debugf("Saved chat DB LID migration timestamp lid_migration_timestamp={}", ts);
}

}  // namespace corvimbel
