// The signed send endpoints: TallyPrime's add-on (and the command-line client) asks
// for a document or a text to one or more recipients; each recipient becomes one
// queue row, a repeated request is recognised by its duplicate key, and the answer
// may wait a few seconds for the outcome.
#include "internal/send/send.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "base/strings.h"
#include "base/ulid.h"
#include "internal/api/reply.h"
#include "internal/api/routes.h"
#include "internal/normalize/normalize.h"
#include "internal/queue/attachment.h"
#include "internal/store/store.h"

namespace velqor::send {

namespace {

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

bool ReadText(const nlohmann::json& obj, std::string_view name, std::string& out) {
  const nlohmann::json* v = api::member(obj, name);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

constexpr std::string_view kVoucherTypes[] = {
    "sale",         "pos",           "receipt",        "payment", "credit_note", "debit_note",
    "sales_order",  "purchase",      "purchase_order", "journal", "contra",      "delivery_note",
    "receipt_note", "stock_journal", "quotation",      "ledger",  "outstanding", "reminder",
};

}  // namespace

// ---- request and rows

bool decodeSendRequest(const nlohmann::json& v, SendRequest& out) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  bool ok = true;
  if (const nlohmann::json* r = api::member(v, "recipients"); r && !r->is_null()) {
    if (!r->is_array()) return false;
    for (const auto& e : *r) {
      if (e.is_null()) {
        out.recipients.emplace_back();
        continue;
      }
      if (!e.is_string()) return false;
      out.recipients.push_back(e.get<std::string>());
    }
  }
  ok = ok && ReadText(v, "recipient", out.recipient) && ReadText(v, "file_path", out.file_path) &&
       ReadText(v, "caption", out.caption) && ReadText(v, "message", out.message) &&
       ReadText(v, "voucher_type", out.voucher_type) && ReadText(v, "idempotency_key", out.idempotency_key) &&
       ReadText(v, "company_guid", out.company_guid) && ReadText(v, "company_name", out.company_name) &&
       ReadText(v, "sender", out.sender) && ReadText(v, "mode", out.mode);
  if (const nlohmann::json* f = api::member(v, "force"); f && !f->is_null()) {
    if (!f->is_boolean()) return false;
    out.force = f->get<bool>();
  }
  return ok;
}

nlohmann::ordered_json ItemResult::ToJSON() const {
  nlohmann::ordered_json j;
  j["queue_id"] = queue_id;
  j["recipient"] = recipient;
  j["status"] = status;
  if (!existing_status.empty()) j["existing_status"] = existing_status;
  if (!message_id.empty()) j["message_id"] = message_id;
  if (!error.empty()) j["error"] = error;
  return j;
}

bool knownVoucherType(std::string_view type) {
  return std::find(std::begin(kVoucherTypes), std::end(kVoucherTypes), type) != std::end(kVoucherTypes);
}

std::string idemKey(const std::string& recipient, const SendRequest& req) {
  if (req.idempotency_key.empty()) return "adhoc|" + base::NewULID();
  return base::Sha256Hex(req.company_guid + "|" + req.voucher_type + "|" + req.idempotency_key + "|" + recipient);
}

base::Duration parseWait(std::string_view text, base::Duration limit) {
  // A decimal integer with an optional sign that fits 64 bits; anything else is no wait.
  size_t i = 0;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    neg = text[i] == '-';
    ++i;
  }
  if (i == text.size()) return base::Duration::zero();
  unsigned __int128 secs = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return base::Duration::zero();
    secs = secs * 10 + static_cast<unsigned>(c - '0');
    if (secs > static_cast<unsigned __int128>(INT64_MAX)) return base::Duration::zero();
  }
  if (neg || secs < 1) return base::Duration::zero();
  auto limit_s = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  if (secs >= static_cast<unsigned __int128>(limit_s) + 1) return limit;
  return std::chrono::seconds(static_cast<int64_t>(secs));
}

std::pair<int, std::string> summarize(const std::vector<ItemResult>& rows, bool waited) {
  int64_t duplicates = 0, sent = 0, failed = 0, pending = 0;
  std::string last_error;
  for (const auto& r : rows) {
    const std::string& s = r.status;
    if (s == "duplicate") {
      ++duplicates;
    } else if (s == store::StatusSent || s == store::StatusDelivered || s == store::StatusRead) {
      ++sent;
    } else if (s == store::StatusFailedFinal || s == store::StatusCancelled) {
      ++failed;
      last_error = r.error;
    } else {
      // Queued, scheduled, sending, and blocked: a held item is still going to be
      // sent once its number links.
      ++pending;
    }
  }
  auto n = [](int64_t v) { return std::to_string(v); };
  if (failed > 0 && sent + pending + duplicates > 0) {
    return {200, "Partial success: " + n(sent) + " sent, " + n(failed) + " failed. Last error: " + last_error};
  }
  if (failed > 0) return {200, "Error: " + last_error};
  if (pending > 0 && waited) return {202, "Queued: " + n(pending) + " message(s) will be sent shortly"};
  if (pending > 0) return {202, n(pending) + " queued"};
  if (sent > 0 && duplicates > 0) {
    return {200, n(sent) + " message(s) sent successfully, " + n(duplicates) + " already sent earlier"};
  }
  if (sent > 0) return {200, "Process finished: " + n(sent) + " message(s) sent successfully"};
  // Only duplicates: say what became of the first one that was never sent, so an
  // unsent invoice is never shown as sent.
  for (const auto& r : rows) {
    if (r.existing_status.empty()) continue;
    std::string earlier = store::EarlierState(r.existing_status, r.existing_error);
    if (!earlier.empty()) return {200, earlier};
  }
  return {200, "Already sent earlier"};
}

std::vector<store::Item> waitTerminal(const base::Context& ctx, store::DB& db, const std::vector<std::string>& ids,
                                      base::Duration wait, base::Duration poll) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  std::vector<store::Item> got;
  while (true) {
    got.clear();
    bool settled = true;
    for (const auto& id : ids) {
      auto item = db.GetItem(ctx, id);
      if (!item) {
        settled = false;
        continue;
      }
      if (!store::Terminal(item->Status)) settled = false;
      got.push_back(std::move(*item));
    }
    if (settled || ctx.Done()) return got;
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= base::Duration::zero()) return got;
    if (!ctx.Sleep(std::min<base::Duration>(poll, left))) return got;
  }
}

namespace {

enum class Kind { FileWithMessage = 0, File = 1, Message = 2 };

// The steps of a send request. Each that may refuse writes the answer and returns
// false.

// Chooses the sending number for a send request.
bool SendProfile(const Options& o, api::Routes& routes, api::Response& res, api::Request& req,
                 const std::string& sender, store::Profile& out) {
  if (Blank(sender)) {
    auto only = o.DB->OnlyProfile(req.ctx);
    if (only) {
      out = std::move(*only);
      return true;
    }
    if (only.error().Is(store::ErrNoProfile)) {
      api::writeErr(res, 409, "profile_not_linked",
                    "No WhatsApp number is set up yet. Open the Velqor dashboard and link one.");
    } else if (only.error().Is(store::ErrSeveralProfiles)) {
      api::writeErr(res, 409, "profile_not_linked",
                    "More than one WhatsApp number is set up. Say which one to send from in the \"sender\" field.");
    } else {
      api::serverError(res, only.error());
    }
    return false;
  }
  auto phone = normalize::Phone(sender, routes.DefaultISD(req.ctx));
  if (!phone) {
    api::writeErr(res, 422, "invalid_sender", "The sender number " + sender + " is not a valid WhatsApp number");
    return false;
  }
  auto found = o.DB->FindProfileByPhone(req.ctx, *phone);
  if (!found) {
    if (found.error().Is(store::ErrNotFound)) {
      api::writeErr(res, 409, "profile_not_linked",
                    "No WhatsApp number " + *phone + " is set up in Velqor. Link it in the Velqor dashboard first.");
    } else {
      api::serverError(res, found.error());
    }
    return false;
  }
  out = std::move(*found);
  return true;
}

// The recipients, each normalised.
bool SendRecipients(api::Routes& routes, api::Request& req, api::Response& res, const SendRequest& in,
                    std::vector<std::string>& out) {
  std::vector<std::string> texts = in.recipients;
  if (!in.recipient.empty()) texts.push_back(in.recipient);
  auto list = normalize::Recipients(texts, routes.DefaultISD(req.ctx));
  if (!list.invalid.empty()) {
    std::string joined;
    for (size_t i = 0; i < list.invalid.size(); ++i) {
      if (i) joined += ", ";
      joined += list.invalid[i];
    }
    api::writeErr(res, 422, "invalid_number", "Invalid contact number: " + joined);
    return false;
  }
  if (list.valid.empty()) {
    api::writeErr(res, 400, "invalid_request", "Error: Contact number is required");
    return false;
  }
  out = std::move(list.valid);
  return true;
}

// The allowed folder that would hold path but is no longer the folder first found at
// its place (replaced by a link or another folder since the service started); empty
// when none is. The new folder is not trusted until a restart pins it.
std::string ReplacedFolder(const Options& o, const std::string& path) {
  if (!o.Pinned) return "";
  for (const auto& folder : o.AllowedDirs) {
    if (folder.empty()) continue;
    const std::vector<std::string> one{folder};
    if (queue::checkFile(path, one, 0, nullptr) && !queue::checkFile(path, one, 0, o.Pinned.get())) return folder;
  }
  return "";
}

// What is sent: the text, or the checked attachment with its caption.
bool SendContent(const Options& o, api::Routes& routes, Kind kind, api::Response& res, const SendRequest& in,
                 std::string& file_path, std::string& caption) {
  if (kind == Kind::Message) {
    if (Blank(in.message)) {
      api::writeErr(res, 400, "invalid_request", "Error: message is required");
      return false;
    }
    caption = in.message;
    return true;
  }
  auto checked = queue::checkFile(in.file_path, o.AllowedDirs, routes.MaxFileBytes(), o.Pinned.get());
  if (!checked) {
    if (checked.error().Is(queue::ErrFileNotFound)) {
      api::writeErr(res, 404, "file_not_found", "Attachment not found!");
    } else if (checked.error().Is(queue::ErrFileTooLarge)) {
      api::writeErr(res, 413, "file_too_large", "Attachment is too large to send on WhatsApp");
    } else if (std::string replaced = ReplacedFolder(o, in.file_path); !replaced.empty()) {
      // The same hint a queued row's failure gives: the operator's folder is still
      // allowed, and a restart takes the new one.
      api::writeErr(res, 403, "file_denied",
                    "Attachment is not in an allowed folder (its folder " + replaced +
                        " was replaced since the service started; restart the service to send from the new one)");
    } else {
      api::writeErr(res, 403, "file_denied", "Attachment is not in an allowed folder");
    }
    return false;
  }
  file_path = *checked;
  caption = in.caption;
  return true;
}

// One queue row for each recipient.
std::vector<store::NewItem> SendItems(const SendRequest& in, const std::vector<std::string>& recipients,
                                      const store::Profile& number, const std::string& file_path,
                                      const std::string& caption) {
  std::vector<store::NewItem> news;
  for (const auto& recipient : recipients) {
    store::NewItem ni;
    ni.ProfileID = number.ID;
    ni.CompanyGUID = in.company_guid;
    ni.VoucherType = in.voucher_type;
    ni.VoucherGUID = in.idempotency_key;
    ni.Recipient = recipient;
    ni.IdemKey = idemKey(recipient, in);
    ni.FilePath = file_path;
    ni.CaptionRaw = caption;
    ni.Source = store::SourceBridge;
    ni.Auto = in.mode == "auto";
    news.push_back(std::move(ni));
  }
  return news;
}

// The answer's rows for what the queue took of news: a new row (a forced request's
// resend too), or the duplicate, answered with the row that stands for its key now.
// waiting gets the rows whose outcome the answer may wait for.
void SendRows(const std::vector<store::NewItem>& news, const std::vector<store::Enqueued>& queued,
              std::vector<ItemResult>& rows, std::vector<std::string>& waiting) {
  for (size_t i = 0; i < news.size(); ++i) {
    const store::Enqueued& got = queued[i];
    ItemResult row;
    row.recipient = news[i].Recipient;
    if (!got.existed) {
      row.queue_id = got.item.ID;
      row.status = got.item.Status;
      waiting.push_back(row.queue_id);
    } else {
      row.queue_id = got.item.ID;
      row.status = "duplicate";
      row.existing_status = got.item.Status;
      row.existing_error = got.item.LastError;
    }
    rows.push_back(std::move(row));
  }
}

// Waits as the request asks for the rows to settle, then answers with every row.
void SendAnswer(const Options& o, api::Request& req, api::Response& res, std::vector<ItemResult>& rows,
                const std::vector<std::string>& waiting) {
  base::Duration wait = parseWait(req.Query("wait"), o.WaitMax);
  if (wait > base::Duration::zero() && !waiting.empty()) {
    auto items = waitTerminal(req.ctx, *o.DB, waiting, wait, o.WaitPoll);
    for (auto& row : rows) {
      if (row.status == "duplicate") continue;
      for (const auto& item : items) {
        if (item.ID != row.queue_id) continue;
        row.status = item.Status;
        row.message_id = item.WAMessageID;
        row.error = item.LastError;
      }
    }
  }
  auto [status, message] = summarize(rows, wait > base::Duration::zero());
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& row : rows) items.push_back(row.ToJSON());
  nlohmann::ordered_json answer;
  answer["items"] = std::move(items);
  answer["message"] = message;
  answer["success"] = status < 400;
  api::writeJSON(res, status, answer);
}

// nonce, when given, is kept in the commit that queues the rows; when the request
// queues nothing the table keeps it.
void Send(const Options& o, api::Routes& routes, Kind kind, api::Request& req, api::Response& res,
          api::PendingNonce* nonce) {
  SendRequest in;
  auto body = api::decodeJSON(req);
  if (!body || !decodeSendRequest(*body, in)) {
    api::writeErr(res, 400, "invalid_request", "Error: request is not valid JSON");
    return;
  }
  if (!o.DB) {
    api::serverError(res, base::Error("no database"));
    return;
  }
  std::vector<std::string> recipients;
  if (!SendRecipients(routes, req, res, in, recipients)) return;
  if (!knownVoucherType(in.voucher_type)) {
    api::writeErr(res, 400, "invalid_request", "Error: unknown voucher type");
    return;
  }
  std::string file_path, caption;
  if (!SendContent(o, routes, kind, res, in, file_path, caption)) return;
  base::Time t = routes.Now();
  store::Profile number;
  if (!SendProfile(o, routes, res, req, in.sender, number)) return;

  auto news = SendItems(in, recipients, number, file_path, caption);
  // The rows, a forced request's resends and the request's nonce are one commit, so
  // two forced repeats at once cannot both queue.
  auto queued = o.DB->EnqueueSigned(req.ctx, t, news, nonce ? nonce->nonce : std::string(),
                                    nonce ? nonce->expires : base::Time{}, in.force);
  if (!queued) {
    api::serverError(res, queued.error());
    return;
  }
  if (nonce) nonce->kept = true;
  if (!*queued) {
    api::writeErr(res, 401, "bad_signature", "request not authorised");
    return;
  }
  std::vector<ItemResult> rows;
  std::vector<std::string> waiting;
  SendRows(news, **queued, rows, waiting);
  SendAnswer(o, req, res, rows, waiting);
}

}  // namespace

void AddRoutes(api::Routes& routes, Options o) {
  auto opts = std::make_shared<const Options>(std::move(o));
  auto add = [&routes, &opts](const char* path, Kind kind) {
    routes.AddSigned("POST", path,
                     [opts, table = &routes, kind](api::Request& req, api::Response& res, api::PendingNonce* nonce) {
                       Send(*opts, *table, kind, req, res, nonce);
                     });
  };
  add("/api/send-file-with-message", Kind::FileWithMessage);
  add("/api/send-file", Kind::File);
  add("/api/send-message", Kind::Message);
}

}  // namespace velqor::send
