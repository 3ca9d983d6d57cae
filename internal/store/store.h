// The application database app.db: the one handle every component reads and writes
// application state through. Opening it brings the schema up to date with the
// upgrade scripts built into the program.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/sqlite.h"
#include "base/time.h"

namespace velqor::store {

// Errors. A look-up by id that finds nothing returns ErrNotFound; other database
// failures pass up unchanged (with SQLite's own message).
extern const base::Error ErrNotFound;          // "not found"
extern const base::Error ErrNotWaiting;        // "item is not waiting to be sent"
extern const base::Error ErrInProgress;        // "item is still in progress"
extern const base::Error ErrProfileBusy;       // "profile still has messages waiting to be sent"
extern const base::Error ErrNoProfile;         // "no WhatsApp number is set up"
extern const base::Error ErrSeveralProfiles;   // "several WhatsApp numbers are set up and none was chosen"
extern const base::Error ErrCampaignFinished;  // "the campaign has finished"
extern const base::Error ErrReceiptStatus;     // "receipt status must be delivered or read"
extern const base::Error ErrNotSending;        // "item is not being sent"
extern const base::Error ErrHasMessageID;      // "item already has a WhatsApp message id"

// Queue statuses.
inline constexpr char StatusQueued[] = "queued";
inline constexpr char StatusScheduled[] = "scheduled";
inline constexpr char StatusSending[] = "sending";
inline constexpr char StatusSent[] = "sent";
inline constexpr char StatusDelivered[] = "delivered";
inline constexpr char StatusRead[] = "read";
inline constexpr char StatusFailedFinal[] = "failed_final";
inline constexpr char StatusBlocked[] = "blocked";
inline constexpr char StatusCancelled[] = "cancelled";

// Feeders (queue.source). An empty source is stored as SourceBridge.
inline constexpr char SourceBridge[] = "bridge";
inline constexpr char SourceDrop[] = "drop";
inline constexpr char SourceReminder[] = "reminder";
inline constexpr char SourceCampaign[] = "campaign";
inline constexpr char SourceUI[] = "ui";

// Item events: the words the item-event hook receives with the row.
inline constexpr char EventSent[] = "sent";
inline constexpr char EventRetry[] = "retry";
inline constexpr char EventFailed[] = "failed";
inline constexpr char EventBlocked[] = "blocked";
inline constexpr char EventCancelled[] = "cancelled";
inline constexpr char EventResend[] = "resend";
inline constexpr char EventDelivered[] = "delivered";
inline constexpr char EventRead[] = "read";

// Profile (number) states.
inline constexpr char StateUnlinked[] = "unlinked";
inline constexpr char StatePairing[] = "pairing";
inline constexpr char StateConnected[] = "connected";
inline constexpr char StateDisconnected[] = "disconnected";
inline constexpr char StateBannedSuspected[] = "banned_suspected";

// One queue row: one message to one recipient.
struct Item {
  std::string ID;
  std::string ProfileID;
  std::string CompanyGUID;
  std::string VoucherType;
  std::string VoucherGUID;
  std::string Recipient;
  std::string IdemKey;
  std::string FilePath;
  std::string CaptionRaw;
  std::string MessageText;
  std::string Status;
  int Attempts = 0;
  bool Auto = false;
  base::Time NextAttemptAt;  // zero: at once
  std::string LastError;
  std::string WAMessageID;
  std::string ResendOf;  // empty for a row that is not a resend
  std::string Source;
  std::string SourceRef;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  base::Time SentAt;
  base::Time DeliveredAt;
  base::Time ReadAt;
};

// What a feeder hands to Enqueue.
struct NewItem {
  std::string ProfileID;
  std::string CompanyGUID;
  std::string VoucherType;
  std::string VoucherGUID;
  std::string Recipient;
  std::string IdemKey;
  std::string FilePath;
  std::string CaptionRaw;
  std::string Source;
  std::string SourceRef;
  std::string ResendOf;
  bool Auto = false;
};

// The answer of Enqueue: the row, and whether it was there already (same key).
struct Enqueued {
  Item item;
  bool existed = false;
};

// One WhatsApp number slot.
struct Profile {
  std::string ID;
  std::string Label;
  std::string WAJID;
  std::string WAPhone;
  std::string State;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  base::Time LastConnected;
};

// A number's message counts ("sent_today", "sent_month", "sent_total", "failed_total").
struct Counts {
  int64_t SentToday = 0;
  int64_t SentMonth = 0;
  int64_t SentTotal = 0;
  int64_t FailedTotal = 0;
};

// Which calendar MessageCounts uses for "today" and "this month".
enum class Zone { UTC, Local };

// One campaign; the four counts are computed from its queue rows at every read.
struct Campaign {
  std::string ID;
  std::string ProfileID;
  std::string Text;
  std::string FileName;
  std::string FilePath;
  std::string Status;  // "running", "finished" or "stopped"
  base::Time CreatedAt;
  base::Time StoppedAt;
  int64_t Total = 0;
  int64_t Sent = 0;
  int64_t Failed = 0;
  int64_t Waiting = 0;
  int64_t Cancelled = 0;
};

// One file taken from the drop folder.
struct DropFile {
  int64_t ID = 0;
  std::string Name;
  std::string Status;  // "queued", "duplicate" or "failed"
  std::string Message;
  std::string Sender;
  std::string Company;
  std::string ProfileID;
  std::string Warning;
  int64_t Items = 0;
  base::Time ReceivedAt;
};

// One payment reminder put in the queue; Status is the queue row's current status
// (empty when the row no longer exists), read at listing time.
struct Reminder {
  int64_t ID = 0;
  std::string Company;
  std::string Party;
  std::string Mobile;
  std::string Amount;
  int64_t Bills = 0;
  base::Time At;
  std::string QueueID;
  std::string Status;
};

// True for the statuses a row can be resent and deleted from: sent, delivered, read,
// failed_final, cancelled and blocked.
bool Terminal(std::string_view status);

// What an answer to a repeated request says of the existing row it matched, when that
// row was never sent: "Queued earlier, not sent yet", "Failed earlier: <error>",
// "Cancelled earlier", or for a held row "Held earlier (<error>): it will be sent when
// the number is linked again". Empty once the row was sent, where "Already sent
// earlier" is true.
std::string EarlierState(std::string_view status, std::string_view last_error);

class DB;

// Opens or creates app.db at path (busy time-out 5000 ms, WAL, foreign keys on) and
// brings its schema up to date. The handle has no item-event hook.
base::Result<std::shared_ptr<DB>> Open(const base::Context& ctx, const std::string& path);

class DB {
 public:
  using ItemHook = std::function<void(const std::string& event, const Item& item)>;

  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  ~DB();

  base::Status Close();

  // ---- settings and templates
  // The value of a settings row; nullopt (and no error) when there is none.
  base::Result<std::optional<std::string>> GetSetting(const base::Context& ctx, const std::string& key);
  // Inserts the row or replaces the value of an existing key.
  base::Status SetSetting(const base::Context& ctx, const std::string& key, const std::string& value);
  // The stored caption wording of a voucher type; nullopt when there is none.
  base::Result<std::optional<std::string>> GetTemplate(const base::Context& ctx, const std::string& voucher_type);

  // ---- replay guard of signed API requests
  // Records the nonce until expires and answers true, unless it was recorded before
  // with an expiry after now (false: a replay). Expired nonces are removed on the way,
  // and the nonces waiting for the next batch (KeepNonceLater) go in the same commit.
  // It takes the writer: for a request that may change something, before it runs.
  base::Result<bool> FirstNonceUse(const base::Context& ctx, const std::string& nonce, base::Time now,
                                   base::Time expires);
  // Keeps the nonce of a request that changes nothing (the guard in memory has let it
  // pass) until expires, in the next batch: a thread of this handle writes what waits
  // about every kNonceBatchEvery, so the caller waits neither for the writer nor for a
  // flush to disk. A crash of the service loses what still waits (such a request
  // could then be replayed after a restart within its ten minutes, and again it
  // would change nothing); Close writes it. Past kMaxWaitingNonces waiting (the
  // writer stuck that long) further ones are not kept.
  void KeepNonceLater(const std::string& nonce, base::Time now, base::Time expires);
  static constexpr int kNonceBatchEveryMs = 1000;
  static constexpr size_t kMaxWaitingNonces = 100000;
  // Writes the nonces waiting for the batch now.
  base::Status WriteWaitingNonces();
  // The kept nonces whose expiry lies after now, latest expiry first, for the guard
  // in memory at a start. Read beside the writer.
  base::Result<std::vector<std::pair<std::string, base::Time>>> LiveNonces(const base::Context& ctx, base::Time now);

  // Queues the rows of one signed request and records its nonce (when not empty, as
  // FirstNonceUse does) in one commit, so the replay guard costs no flush to disk of
  // its own and a request is never queued without its nonce kept. Each row is
  // queued as Enqueue does, in order; with force, a row whose key is known is sent
  // again as a forced resend does (see EnqueueResend) in the same commit, the new
  // row answered with existed false and its ResendOf set. nullopt, with nothing
  // stored, when the nonce was used before with an expiry after now (a replay).
  base::Result<std::optional<std::vector<Enqueued>>> EnqueueSigned(const base::Context& ctx, base::Time now,
                                                                   const std::vector<NewItem>& items,
                                                                   const std::string& nonce, base::Time expires,
                                                                   bool force = false);

  // Sets (or, with an empty function, clears) the hook called after each outcome,
  // cancellation, resend and receipt of a queue row, on the task that made the change.
  void OnItemEvent(ItemHook hook);

  // Calls f after every change that may give a number's worker a row to send now: a
  // row queued, released or resent, a number added or its state changed, the safety
  // settings or state written. Lets the queue's workers sleep until then. f runs on
  // the writing thread and must not block. It is given the number the change
  // concerns, or the empty text for a change that may concern any number (a number
  // added, the common safety settings, rows of several numbers): a send from one
  // number then wakes only that number's worker.
  uint64_t WatchChanges(std::function<void(const std::string& profile_id)> f);
  void UnwatchChanges(uint64_t id);
  // Tells the watchers (for the store's writes kept in other files of this package).
  void notifyWatchers(const std::string& profile_id = {});

  // A count that grows after every write of a settings row or of a number's own
  // safety settings through this handle, so readers may keep what they parsed from
  // them until it moves (writes by other connections show in PRAGMA data_version).
  uint64_t SettingsVersion() const { return settings_version_.load(std::memory_order_acquire); }
  void settingsChanged() { settings_version_.fetch_add(1, std::memory_order_acq_rel); }

  // ---- queue rows (now is the caller's current time)
  // A key and the resends made of it are one message: a row whose key is taken
  // already is answered with the row that stands for the key now (one that will
  // still go out by itself, else one held, else the newest), existed true, and
  // nothing is inserted.
  base::Result<Enqueued> Enqueue(const base::Context& ctx, base::Time now, const NewItem& item);
  base::Result<Item> GetItem(const base::Context& ctx, const std::string& id);
  // Claims the next due row of the number (without the safety rules), or nullopt.
  // new_id, when given, names the WhatsApp message id for a claimed row that has
  // none yet; it is kept in the same write as the claim.
  base::Result<std::optional<Item>> ClaimDue(const base::Context& ctx, const std::string& profile_id, base::Time now,
                                             const std::function<std::string()>& new_id = {});
  // Keeps the WhatsApp message id chosen for a row in sending before the message is
  // written, so a receipt or a crash before the send returns finds the row by it and
  // every later attempt reuses it. A row that has an id keeps it: ErrHasMessageID; a
  // row that is not being sent: ErrNotSending.
  base::Status SetMessageID(const base::Context& ctx, const std::string& id, const std::string& wa_message_id,
                            base::Time now);
  // A receipt that came while the row was still waiting or being sent takes effect
  // here: the row becomes delivered or read instead of sent, and its event follows
  // "sent".
  // also, when given, writes more of the send's record (the safety limits' log) in the
  // same transaction; when it fails its writes are undone, the row is still completed,
  // and its error is given in also_status.
  base::Status Complete(const base::Context& ctx, const std::string& id, const std::string& sent_text,
                        const std::string& wa_message_id, base::Time now,
                        const std::function<base::Status()>& also = {}, base::Status* also_status = nullptr);
  // unsent_id, when not empty, is a message id the row was given by this attempt's
  // claim and never sent under: it is taken off the row in the same write.
  base::Status Fail(const base::Context& ctx, const std::string& id, const std::string& error_text, bool final,
                    base::Time next_attempt, base::Time now, const std::string& unsent_id = "");
  base::Status Block(const base::Context& ctx, const std::string& id, const std::string& error_text, base::Time now,
                     const std::string& unsent_id = "");
  base::Result<int64_t> ReleaseBlocked(const base::Context& ctx, const std::string& profile_id, base::Time now);
  base::Status Cancel(const base::Context& ctx, const std::string& id, base::Time now);
  // Sends the row's message again: a copy of the row that stands for its key now
  // (the row itself, or a later copy), keyed with that row's key followed by
  // "|resend|" and a new ULID, queued as EnqueueResend does. The row must be
  // finished (ErrInProgress otherwise), and so must its key's later copies: one still
  // on its way is the message sent again, and the answer is ErrInProgress too.
  base::Result<Item> Resend(const base::Context& ctx, const std::string& id, base::Time now);
  // The one forced resend of every intake; resend.ResendOf names a row of the key
  // sent again (its IdemKey is the resend's own). In one write transaction it looks
  // at every row of that key: when one will still go out by itself (waiting or
  // being sent) it is the answer, existed true, and nothing is written. Otherwise
  // resend is queued as a resend of the row that stood for the key (ResendOf set to
  // it) and answered, existed false; every held (blocked) row of the key would be
  // sent too once its number links again, so each is cancelled in the same commit,
  // "replaced by resend <id>". A missing ResendOf row: ErrNotFound. Fires
  // "cancelled" for each replaced row, then "resend".
  base::Result<Enqueued> EnqueueResend(const base::Context& ctx, base::Time now, const NewItem& resend);
  base::Result<int64_t> ResetSending(const base::Context& ctx, base::Time now);
  base::Status DeleteItem(const base::Context& ctx, const std::string& id);
  // Filters apply when not empty; newest id first; limit 1..500, otherwise 50. A
  // search looks at no more than kSearchScan rows (of those the other filters pass)
  // per call, so a search that matches nothing in a long history still answers at
  // once: when it stopped there before the page was full, searched_to (when given)
  // is set to the oldest id it looked at, where the next call may go on (as
  // before_id); otherwise it is emptied.
  base::Result<std::vector<Item>> ListItems(const base::Context& ctx, const std::string& status,
                                            const std::string& profile_id, const std::string& search,
                                            const std::string& before_id, int limit,
                                            std::string* searched_to = nullptr);
  static constexpr int kSearchScan = 20000;
  // Row count per status present in the queue. Both answer from counts the store
  // keeps as rows change, without reading the rows.
  base::Result<std::map<std::string, int64_t>> Stats(const base::Context& ctx);
  // Row count per number and status present in the queue.
  base::Result<std::map<std::string, std::map<std::string, int64_t>>> StatsByProfile(const base::Context& ctx);
  // receipt is "delivered" or "read"; answers whether a row changed. A row that has
  // the id but is not sent yet (the receipt overtook the send's return, or a retry
  // is pending) keeps the receipt's time for Complete and keeps its status.
  base::Result<bool> ApplyReceipt(const base::Context& ctx, const std::string& wa_message_id,
                                  const std::string& receipt, base::Time now);

  // ---- numbers
  base::Result<Profile> CreateProfile(const base::Context& ctx, const std::string& label, base::Time now);
  base::Result<Profile> GetProfile(const base::Context& ctx, const std::string& id);  // archived too
  base::Result<Profile> ActiveProfile(const base::Context& ctx, const std::string& id);
  base::Result<std::vector<Profile>> ListProfiles(const base::Context& ctx);
  base::Result<Profile> OnlyProfile(const base::Context& ctx);
  base::Status SetProfileState(const base::Context& ctx, const std::string& id, const std::string& state,
                               const std::string& address, const std::string& phone, base::Time now);
  base::Status ClearProfileLink(const base::Context& ctx, const std::string& id, base::Time now);
  base::Status UpdateProfile(const base::Context& ctx, const std::string& id, const std::string& label, base::Time now);
  base::Result<int64_t> PendingCount(const base::Context& ctx, const std::string& id);
  base::Status ArchiveProfile(const base::Context& ctx, const std::string& id, base::Time now);
  // Counts per profile id that has queue rows; "today" and "this month" follow the
  // calendar of zone (Zone::Local: the machine's zone rules, TZ included).
  base::Result<std::map<std::string, Counts>> MessageCounts(const base::Context& ctx, base::Time now,
                                                            Zone zone = Zone::Local);

  // ---- campaigns
  // start_key, when not empty, is the caller's key for this start: it is kept with
  // the campaign in the same commit (a settings row), and a key that is taken
  // already makes the start fail with nothing stored.
  base::Result<Campaign> StartCampaign(const base::Context& ctx, std::vector<NewItem> items, base::Time now,
                                       const Campaign& campaign, const std::string& start_key = "");
  // The campaign that a start with this key made, or nullopt when none did.
  base::Result<std::optional<Campaign>> StartedCampaign(const base::Context& ctx, const std::string& start_key);
  // Removes the rows that campaign starts cut short (a crash, a kill, a stop, or a
  // failure whose clean-up did not finish) left staged: rows never due, of no
  // campaign. Open only notes which starts left them, so that a long clean-up never
  // keeps the service from answering; the service calls this once it listens. A
  // batch per statement with a pause between, so sends and requests go on meanwhile;
  // it ends early when ctx ends, and what is left goes at the next call (or the next
  // opening). Answers the rows removed.
  base::Result<int64_t> DropAbandonedStaged(const base::Context& ctx);
  base::Result<Campaign> GetCampaign(const base::Context& ctx, const std::string& id);
  base::Result<std::vector<Campaign>> ListCampaigns(const base::Context& ctx, int limit);
  base::Result<Campaign> StopCampaign(const base::Context& ctx, const std::string& id, base::Time now);

  // ---- drop folder
  base::Result<Profile> FindProfileByPhone(const base::Context& ctx, const std::string& phone);
  base::Result<std::set<std::string>> ReferencedFiles(const base::Context& ctx);
  base::Status AddDropFile(const base::Context& ctx, base::Time now, const DropFile& file);
  base::Result<std::vector<DropFile>> ListDropFiles(const base::Context& ctx, int limit);
  // reference -> status -> count, the newest row of each (reference, recipient, file).
  base::Result<std::map<std::string, std::map<std::string, int64_t>>> DropMessageStatuses(
      const base::Context& ctx, const std::vector<std::string>& refs);
  base::Status PruneDropFiles(const base::Context& ctx, base::Time before);

  // ---- reminders
  base::Status AddReminder(const base::Context& ctx, base::Time now, const Reminder& reminder);
  // Queues the rows of one reminder as Enqueue does and records the reminder (its
  // QueueID: the first row inserted) in the same commit, so a stop or crash never
  // leaves a reminder queued without its history, which the next plan would send
  // again too early. When every row was queued before (same keys), nothing is recorded.
  base::Result<std::vector<Enqueued>> EnqueueReminder(const base::Context& ctx, base::Time now,
                                                      const std::vector<NewItem>& items, Reminder reminder);
  // Zero time when the party of that company never had a reminder.
  base::Result<base::Time> LastReminder(const base::Context& ctx, const std::string& company, const std::string& party);
  base::Result<std::vector<Reminder>> ListReminders(const base::Context& ctx, int limit);
  base::Result<int64_t> CancelQueuedReminders(const base::Context& ctx, base::Time now);
  base::Status PruneReminders(const base::Context& ctx, base::Time before);

  // The connection itself, for store operations kept in other files of this package
  // (see internal.h). Statements on it run one at a time.
  base::sqlite::DB& SQL() { return *sql_; }

  // Fires the item event for the row as stored now, when a hook is set.
  void itemEvent(const base::Context& ctx, const std::string& event, const std::string& id);

 private:
  friend base::Result<std::shared_ptr<DB>> Open(const base::Context& ctx, const std::string& path);
  explicit DB(std::shared_ptr<base::sqlite::DB> sql);
  std::shared_ptr<const ItemHook> hook() const;
  void record(const std::string& id, const char* outcome, const std::string& error_text, base::Time now);

  std::shared_ptr<base::sqlite::DB> sql_;
  mutable base::Mutex hook_mu_;
  std::shared_ptr<const ItemHook> hook_ GUARDED_BY(hook_mu_);
  base::Mutex watch_mu_;
  uint64_t next_watch_ GUARDED_BY(watch_mu_) = 1;
  std::map<uint64_t, std::function<void(const std::string&)>> watchers_ GUARDED_BY(watch_mu_);
  std::atomic<uint64_t> settings_version_{0};
  // The campaign ids whose starts ended without the campaign and may have left staged
  // rows behind.
  base::Mutex abandoned_mu_;
  std::set<std::string> abandoned_ GUARDED_BY(abandoned_mu_);
  void abandoned(const std::string& campaign_id);
  // The nonces waiting for a batch and the thread that writes them (db.cpp); Close
  // and the destructor stop it, writing what waits, before the connection goes.
  struct NonceBatches;
  std::unique_ptr<NonceBatches> nonce_batches_;
  void nonceBatches();
  void stopNonceBatches();
};

}  // namespace velqor::store
