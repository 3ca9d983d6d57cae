// History sync: the account's phone announces compressed history blobs; one loop task
// downloads and inflates them in arrival order, hands each to the application and
// deletes it from the media host, while one storage task keeps what the protocol
// needs later (NCT salt, LID mappings, push names, message secrets, privacy tokens,
// the LID migration time, the companion meta nonce).
#include <fmt/format.h>

#include "base/inflate.h"
#include "corvimbel/client/internal.h"
#include "corvimbel/client/receive.h"
#include "corvimbel/proto/protoutil.h"
#include "corvimbel/events/events.h"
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
constexpr int kPushNameSync = 4;

// Inflates one whole zlib stream, refusing output beyond limit bytes.
base::Result<std::string> Inflate(std::string_view data, size_t limit) {
  if (auto st = base::CheckCompressedHeader(data, base::Compression::Zlib); !st) {
    return base::Fail(base::Wrap("failed to prepare to decompress", st.error()));
  }
  auto out = base::Inflate(data, base::Compression::Zlib, limit);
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
  std::string compressed;
  if (notif.has_initialhistbootstrapinlinepayload()) {
    compressed = notif.initialhistbootstrapinlinepayload();
  } else {
    auto data = Download(ctx, notif);
    if (!data) return base::Fail(base::Wrap("failed to download", data.error()));
    compressed = std::move(*data);
  }
  auto raw = Inflate(compressed, opts_.MaxHistorySyncSize);
  if (!raw) return base::Fail(raw.error());
  compressed.clear();
  auto blob = std::make_shared<hs::HistorySync>();
  if (auto st = proto::Unmarshal(*raw, blob.get()); !st)
    return base::Fail(base::Wrap("failed to unmarshal", st.error()));
  log_->Debugf("Received history sync (type {}, chunk {}, progress {})",
               proto::EnumName(hs::HistorySync_HistorySyncType_descriptor(), proto::EnumNumber(*blob, "syncType")),
               blob->chunkorder(), blob->progress());
  std::shared_ptr<const hs::HistorySync> out = std::move(blob);
  if (store_synchronously) {
    storeHistorySync(ctx, *out);
  } else if (ctx.Err()) {
    // The client is stopping: no new storage task may start now, as it would outlive
    // the stop. The blob's steps run before those of the next one.
    base::MutexLock g(receiving_->history_store_mu_);
    receiving_->history_store_queue_.push_back(out);
  } else {
    queueHistoryStorage(out);
  }
  return out;
}

// ---- The loop ----

void Client::startHistorySyncLoop() {
  bool expected = false;
  if (!receiving_->history_sync_handler_started_.compare_exchange_strong(expected, true)) return;
  if (!goStoreTask([this](const base::Context& ctx) { handleHistorySyncNotificationLoop(ctx); })) {
    receiving_->history_sync_handler_started_ = false;
  }
}

void Client::handleHistorySyncNotificationLoop(const base::Context& ctx) {
  try {
    for (;;) {
      std::shared_ptr<const WAWebProtobufsE2E::HistorySyncNotification> notif;
      {
        auto [idle_ctx, release] = clock_->After(ctx, kHistorySyncIdle);
        base::MutexLock lk(receiving_->history_sync_mu_);
        bool got = idle_ctx.Wait(
            lk.Native(), receiving_->history_sync_cv_,
            [&]() REQUIRES(receiving_->history_sync_mu_) { return !receiving_->history_sync_notifications_.empty(); });
        if (got && !ctx.Err()) {
          notif = receiving_->history_sync_notifications_.front();
          receiving_->history_sync_notifications_.pop_front();
        }
        lk.Unlock();
        release();
      }
      if (!notif) break;
      auto blob = DownloadHistorySync(ctx, *notif, false);
      if (!blob) {
        if (ctx.Err()) {
          // Cut short by a disconnect, not by the blob: keep it for the next loop.
          base::MutexLock g(receiving_->history_sync_mu_);
          receiving_->history_sync_notifications_.push_front(std::move(notif));
          break;
        }
        log_->Errorf("Failed to download history sync: {}", blob.error().What());
        continue;
      }
      (void)DispatchEvent(Event(events::HistorySync{*blob, notif}));
      if (auto st = DeleteMedia(ctx, MediaHistory, notif->directpath(), notif->enchandle(), notif->fileencsha256());
          !st) {
        log_->Warnf("Failed to delete history sync media from server: {}", st.error().What());
      }
    }
  } catch (const std::exception& e) {
    log_->Errorf("History sync handler panicked: {}\n{}", e.what(), "");
  }
  receiving_->history_sync_handler_started_ = false;
  // A stopping client leaves what is queued for the next connection's first notification.
  if (ctx.Err()) return;
  bool waiting;
  {
    base::MutexLock g(receiving_->history_sync_mu_);
    waiting = !receiving_->history_sync_notifications_.empty();
  }
  if (!waiting) return;
  bool expected = false;
  if (!receiving_->history_sync_handler_started_.compare_exchange_strong(expected, true)) return;
  log_->Warnf("New history sync notifications appeared after loop stopped, restarting loop...");
  if (!goStoreTask([this](const base::Context& c) { handleHistorySyncNotificationLoop(c); })) {
    receiving_->history_sync_handler_started_ = false;
  }
}

// ---- Storage ----

void Client::queueHistoryStorage(std::shared_ptr<const hs::HistorySync> blob) {
  base::MutexLock g(receiving_->history_store_mu_);
  receiving_->history_store_queue_.push_back(std::move(blob));
  if (receiving_->history_store_running_) return;
  receiving_->history_store_running_ = true;
  bool started = goStoreTask([this](const base::Context& ctx) {
    for (;;) {
      std::shared_ptr<const hs::HistorySync> next;
      {
        base::MutexLock l(receiving_->history_store_mu_);
        // A stopping client keeps the rest queued; the next blob's storage runs them.
        if (receiving_->history_store_queue_.empty() || ctx.Err()) {
          receiving_->history_store_running_ = false;
          return;
        }
        next = std::move(receiving_->history_store_queue_.front());
        receiving_->history_store_queue_.pop_front();
      }
      storeHistorySync(ctx, *next);
    }
  });
  if (!started) receiving_->history_store_running_ = false;
}

void Client::storeHistorySync(const base::Context& ctx, const hs::HistorySync& blob) {
  if (auto st = storeNCTSalt(ctx, blob.nctsalt()); !st) {
    log_->Warnf("Failed to store NCT salt from history sync: {}", st.error().What());
  }
  if (blob.phonenumbertolidmappings_size() > 0) storeHistoricalPNLIDMappings(ctx, blob);
  if (proto::EnumNumber(blob, "syncType") == kPushNameSync) {
    std::vector<HistoricalPushName> names;
    names.reserve(static_cast<size_t>(blob.pushnames_size()));
    for (const auto& p : blob.pushnames()) names.push_back({p.id(), p.pushname()});
    handleHistoricalPushNames(ctx, names);
  } else if (blob.conversations_size() > 0) {
    storeHistoricalMessageSecrets(ctx, blob);
  }
  if (blob.has_globalsettings()) storeGlobalSettings(ctx, blob.globalsettings());
  if (blob.has_companionmetanonce()) storeCompanionMetaNonce(ctx, blob.companionmetanonce());
}

void Client::storeHistoricalPNLIDMappings(const base::Context& ctx, const hs::HistorySync& blob) {
  std::vector<store::LIDMapping> pairs;
  for (const auto& m : blob.phonenumbertolidmappings()) {
    auto pn = types::ParseJID(m.pnjid());
    if (!pn) {
      log_->Errorf("Failed to parse phone number from history sync pn_jid={} lid_jid={}: {}", m.pnjid(), m.lidjid(),
                   pn.error().What());
      continue;
    }
    if (pn->Server == types::LegacyUserServer) pn->Server = types::DefaultUserServer;
    auto lid = types::ParseJID(m.lidjid());
    if (!lid) {
      log_->Errorf("Failed to parse LID from history sync pn_jid={} lid_jid={}: {}", m.pnjid(), m.lidjid(),
                   lid.error().What());
      continue;
    }
    pairs.push_back({*lid, *pn});
  }
  auto lids = store_->LIDs();
  base::Status st = lids ? lids->PutManyLIDMappings(ctx, pairs) : base::Fail(base::Error("no LID store"));
  if (!st) {
    log_->Errorf("Failed to store phone number to LID mappings from history sync pair_count={}: {}", pairs.size(),
                 st.error().What());
    return;
  }
  log_->Debugf("Stored PN-LID mappings from history sync pair_count={}", pairs.size());
}

void Client::storeHistoricalMessageSecrets(const base::Context& ctx, const hs::HistorySync& blob) {
  JID own = store_->GetJID().ToNonAD();
  if (own.IsZero()) return;
  auto lids = store_->LIDs();
  std::vector<store::MessageSecretInsert> secrets;
  std::vector<store::PrivacyToken> tokens;
  for (const auto& conv : blob.conversations()) {
    auto parsed_chat = types::ParseJID(conv.id());
    if (!parsed_chat || parsed_chat->IsZero()) continue;
    const JID& chat = *parsed_chat;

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
      log_->Debugf("Skipping privacy token of {} from history sync: it has no timestamp", chat.String());
    }

    for (const auto& hmsg : conv.messages()) {
      const auto& web = hmsg.message();
      if (!web.has_messagesecret()) continue;
      JID sender;
      if (web.key().fromme()) {
        sender = own;
      } else if (chat.Server == types::DefaultUserServer || chat.Server == types::HiddenUserServer) {
        sender = chat;
      } else if (!web.key().participant().empty()) {
        if (auto p = types::ParseJID(web.key().participant())) sender = *p;
      } else if (!web.participant().empty()) {
        if (auto p = types::ParseJID(web.participant())) sender = *p;
      }
      if (sender.IsZero() || web.key().id().empty()) continue;
      secrets.push_back({chat, sender, web.key().id(), web.messagesecret()});
    }
  }
  if (!secrets.empty()) {
    log_->Debugf("Storing {} message secret keys in history sync", secrets.size());
    auto store = store_->MsgSecrets();
    base::Status st =
        store ? store->PutMessageSecrets(ctx, secrets) : base::Fail(base::Error("no message secret store"));
    if (!st) {
      log_->Errorf("Failed to store message secret keys in history sync: {}", st.error().What());
    } else {
      log_->Infof("Stored {} message secret keys from history sync", secrets.size());
    }
  }
  if (!tokens.empty()) {
    log_->Debugf("Storing {} privacy tokens in history sync", tokens.size());
    auto store = store_->PrivacyTokens();
    base::Status st = store ? store->PutPrivacyTokens(ctx, tokens) : base::Fail(base::Error("no privacy token store"));
    if (!st) {
      log_->Errorf("Failed to store privacy tokens in history sync: {}", st.error().What());
    } else {
      log_->Infof("Stored {} privacy tokens from history sync", tokens.size());
    }
  }
}

void Client::storeGlobalSettings(const base::Context& ctx, const hs::GlobalSettings& settings) {
  if (settings.chatdblidmigrationtimestamp() > 0)
    storeLIDMigrationTimestamp(ctx, settings.chatdblidmigrationtimestamp());
}

void Client::storeCompanionMetaNonce(const base::Context& ctx, const std::string& nonce) {
  if (nonce.empty()) return;
  base::MutexLock g(receiving_->device_record_mu_);
  std::string old = store_->CompanionMetaNonce();
  if (nonce == old) return;
  store_->SetCompanionMetaNonce(nonce);
  if (auto st = store_->Save(ctx); !st) {
    store_->SetCompanionMetaNonce(old);
    log_->Errorf("Failed to save companion meta nonce: {}", st.error().What());
    return;
  }
  log_->Debugf("Saved companion meta nonce");
}

}  // namespace corvimbel
