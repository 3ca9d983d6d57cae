// The signed send endpoints: TallyPrime's add-on (and the command-line client) asks
// for a document or a text to one or more recipients; each recipient becomes one
// queue row, a repeated request is recognised by its duplicate key, and the answer
// may wait a few seconds for the outcome.

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "base/pathtext.h"
#include "base/ulid.h"
#include "internal/api/endpoints.h"
#include "internal/api/reply.h"
#include "internal/api/server.h"
#include "internal/normalize/normalize.h"
#include "internal/queue/attachment.h"
#include "internal/store/store.h"

namespace velqor::api {

namespace {

namespace fs = std::filesystem;

// An absent or null field succeeds and leaves out as it was, so the default set by the caller
// stays; only a value of another type, such as a number, makes the whole request malformed.
bool ReadText(const nlohmann::json& obj, std::string_view name, std::string& out) {
  const nlohmann::json* v = member(obj, name);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// Matched exactly and with case: "sale" passes, while "Sale" or an empty type is refused by send
// with 400.
constexpr std::string_view kVoucherTypes[] = {
    "sale",         "pos",           "receipt",        "payment", "credit_note", "debit_note",
    "sales_order",  "purchase",      "purchase_order", "journal", "contra",      "delivery_note",
    "receipt_note", "stock_journal", "quotation",      "ledger",  "outstanding", "reminder",
};

}  // namespace

// ---- request and rows

bool decodeSendRequest(const nlohmann::json& v, sendRequest& out) {
  // A JSON null body is a request with every field at its default; the checks in send then decide
  // on it, not the decoder.
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  bool ok = true;
  if (const nlohmann::json* r = member(v, "recipients"); r && !r->is_null()) {
    if (!r->is_array()) return false;
    for (const auto& e : *r) {
      // A null entry becomes an empty text instead of being dropped, so it still reaches the
      // normaliser and is judged there with the others.
      if (e.is_null()) {
        out.recipients.emplace_back();
        continue;
      }
      if (!e.is_string()) return false;
      out.recipients.push_back(e.get<std::string>());
    }
  }
  // The chain stops at the first field of the wrong type, which leaves out partly filled; the
  // caller must not use it after false.
  ok = ok && ReadText(v, "recipient", out.recipient) && ReadText(v, "file_path", out.file_path) &&
       ReadText(v, "caption", out.caption) && ReadText(v, "message", out.message) &&
       ReadText(v, "voucher_type", out.voucher_type) && ReadText(v, "idempotency_key", out.idempotency_key) &&
       ReadText(v, "company_guid", out.company_guid) && ReadText(v, "company_name", out.company_name) &&
       ReadText(v, "sender", out.sender) && ReadText(v, "mode", out.mode);
  // Only a real boolean counts: "true" as a string or 1 as a number fails the request, so a resend
  // is not forced by a loosely typed value.
  if (const nlohmann::json* f = member(v, "force"); f && !f->is_null()) {
    if (!f->is_boolean()) return false;
    out.force = f->get<bool>();
  }
  return ok;
}

// The ordered type keeps the keys in the order they are set here. The first three are present in
// each row, the rest only when they hold something; existing_error is left out and serves only the
// wording in summarize.
nlohmann::ordered_json itemResult::ToJSON() const {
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

// The recipient is part of the hash, so one document sent to two numbers gives two keys, and
// repeating it to one of them matches only that row. It has to be the normalised number, or two
// spellings of it would give two keys. File path and caption are not hashed: the same document
// with a new caption is still a duplicate. With no key in the request, a new ULID makes each call
// distinct.
std::string idemKey(const std::string& recipient, const sendRequest& req) {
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
  // Empty text or a sign with no digits after it.
  if (i == text.size()) return base::Duration::zero();
  // The value is at most INT64_MAX before each step, so ten times it plus a digit fits in 128 bits
  // and the range test below comes before any wrap.
  unsigned __int128 secs = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return base::Duration::zero();
    secs = secs * 10 + static_cast<unsigned>(c - '0');
    if (secs > static_cast<unsigned __int128>(INT64_MAX)) return base::Duration::zero();
  }
  // The sign is applied only here, once the digits have been checked: "-5", "0" and "+0" all give
  // no wait.
  if (neg || secs < 1) return base::Duration::zero();
  auto limit_s = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  // Compared in whole seconds, so the result does not exceed the limit even when that has a
  // fraction: with 20.5 s, "20" gives 20 s and "21" gives 20.5 s. Capping first also keeps a huge
  // number out of the conversion below.
  if (secs >= static_cast<unsigned __int128>(limit_s) + 1) return limit;
  return std::chrono::seconds(static_cast<int64_t>(secs));
}

// Reduces the rows to one HTTP status and one sentence. The order of the tests matters: failures
// come first, then pending rows, then sent ones, so a success text is reached only when nothing
// failed or is still open. Two rows sent and one failed give 200 and "Partial success: 2 sent, 1
// failed" with the error.
std::pair<int, std::string> summarize(const std::vector<itemResult>& rows, bool waited) {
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
      // With several failures, the last one in row order is the one quoted.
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
  // Having waited changes only the wording; a pending row gives 202 either way.
  if (pending > 0 && waited) return {202, "Queued: " + n(pending) + " message(s) will be sent shortly"};
  if (pending > 0) return {202, n(pending) + " queued"};
  if (sent > 0 && duplicates > 0) {
    return {200, n(sent) + " message(s) sent successfully, " + n(duplicates) + " already sent earlier"};
  }
  if (sent > 0) return {200, "Process finished: " + n(sent) + " message(s) sent successfully"};
  // Only duplicates: say what became of the first one that was never sent, so an
  // unsent invoice is never shown as sent.
  for (const auto& r : rows) {
    // Only duplicate rows carry an existing status, set by SendRows.
    if (r.existing_status.empty()) continue;
    std::string earlier = store::EarlierState(r.existing_status, r.existing_error);
    if (!earlier.empty()) return {200, earlier};
  }
  return {200, "Already sent earlier"};
}

// ---- server side

bool Server::sendProfile(Response& res, Request& req, const std::string& sender, store::Profile& out) {
  // A blank sender is accepted only when exactly one number is set up; with none or several the
  // caller gets a 409 that says what to do, not a number picked for it.
  if (trimSpace(sender).empty()) {
    auto only = Store->OnlyProfile(req.ctx);
    if (only) {
      out = std::move(*only);
      return true;
    }
    if (only.error().Is(store::ErrNoProfile)) {
      writeErr(res, 409, "profile_not_linked",
               "No WhatsApp number is set up yet. Open the Velqor dashboard and link one.");
    } else if (only.error().Is(store::ErrSeveralProfiles)) {
      writeErr(res, 409, "profile_not_linked",
               "More than one WhatsApp number is set up. Say which one to send from in the \"sender\" field.");
    } else {
      serverError(res, only.error());
    }
    return false;
  }
  // The same default country code is used as for the recipients. Text that is no phone number
  // gives 422, while a valid number without a profile gives 409 below.
  auto phone = normalize::Phone(sender, isd(req.ctx));
  if (!phone) {
    writeErr(res, 422, "invalid_sender", "The sender number " + sender + " is not a valid WhatsApp number");
    return false;
  }
  auto found = Store->FindProfileByPhone(req.ctx, *phone);
  if (!found) {
    if (found.error().Is(store::ErrNotFound)) {
      writeErr(res, 409, "profile_not_linked",
               "No WhatsApp number " + *phone + " is set up in Velqor. Link it in the Velqor dashboard first.");
    } else {
      serverError(res, found.error());
    }
    return false;
  }
  out = std::move(*found);
  return true;
}

// Polls the store until each item is terminal, the time is up or the context ends, and returns the
// last reading. That may hold unfinished items and may lack those that could not be read, so
// callers match by ID, not by position.
std::vector<store::Item> Server::waitTerminal(const base::Context& ctx, const std::vector<std::string>& ids,
                                              base::Duration wait) {
  // The steady clock keeps a change of the system time from stretching or cutting the wait.
  auto deadline = std::chrono::steady_clock::now() + wait;
  std::vector<store::Item> got;
  while (true) {
    // Each round starts afresh, so the result holds one reading of an item and not one for each
    // poll.
    got.clear();
    bool settled = true;
    for (const auto& id : ids) {
      auto item = Store->GetItem(ctx, id);
      if (!item) {
        // A failed read counts as not settled, so it is tried again in the next round instead of
        // ending the wait.
        settled = false;
        continue;
      }
      if (!store::Terminal(item->Status)) settled = false;
      got.push_back(std::move(*item));
    }
    if (settled || ctx.Done()) return got;
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= base::Duration::zero()) return got;
    // The last sleep is cut to the time left: with a poll of 500 ms and 200 ms remaining it sleeps
    // 200 ms, reads once more and then returns.
    if (!ctx.Sleep(std::min<base::Duration>(Cfg.WaitPoll, left))) return got;
  }
}

namespace {

// The steps of a send request. Each that may refuse writes the answer and returns
// false.

// The recipients, each normalised.
bool SendRecipients(Server& s, Request& req, Response& res, const sendRequest& in, std::vector<std::string>& out) {
  std::vector<std::string> texts = in.recipients;
  // The single recipient is added to the list, so a request may use either field or both.
  if (!in.recipient.empty()) texts.push_back(in.recipient);
  auto list = normalize::Recipients(texts, s.isd(req.ctx));
  // One bad number refuses the whole request before anything is queued, and the answer names all
  // the bad ones so that they can be corrected together.
  if (!list.invalid.empty()) {
    std::string joined;
    for (size_t i = 0; i < list.invalid.size(); ++i) {
      if (i) joined += ", ";
      joined += list.invalid[i];
    }
    writeErr(res, 422, "invalid_number", "Invalid contact number: " + joined);
    return false;
  }
  if (list.valid.empty()) {
    writeErr(res, 400, "invalid_request", "Error: Contact number is required");
    return false;
  }
  out = std::move(list.valid);
  return true;
}

// What is sent: the text, or the checked attachment with its caption.
bool SendContent(Server& s, Server::sendKind kind, Response& res, const sendRequest& in, std::string& file_path,
                 std::string& caption) {
  if (kind == Server::sendKind::Message) {
    if (trimSpace(in.message).empty()) {
      writeErr(res, 400, "invalid_request", "Error: message is required");
      return false;
    }
    // Trimming is only for the emptiness test; the text is queued as it came, with its spaces and
    // line breaks. It travels in the caption, and file_path stays empty.
    caption = in.message;
    return true;
  }
  auto checked = queue::checkFile(in.file_path, s.Cfg.AllowedDirs, s.Cfg.MaxFileBytes, s.Cfg.Pinned.get());
  if (!checked) {
    if (checked.error().Is(queue::ErrFileNotFound)) {
      writeErr(res, 404, "file_not_found", "Attachment not found!");
    } else if (checked.error().Is(queue::ErrFileTooLarge)) {
      writeErr(res, 413, "file_too_large", "Attachment is too large to send on WhatsApp");
    } else {
      // Each other error from the check ends here as well.
      writeErr(res, 403, "file_denied", "Attachment is not in an allowed folder");
    }
    return false;
  }
  // The path that the check returned goes into the row, not the one in the request, so what is
  // queued is what was checked.
  file_path = *checked;
  caption = in.caption;
  return true;
}

// One queue row for each recipient.
std::vector<store::NewItem> SendItems(const sendRequest& in, const std::vector<std::string>& recipients,
                                      const store::Profile& number, const std::string& file_path,
                                      const std::string& caption) {
  // Built in the order of the recipients; SendRows later pairs these with the queue's results by
  // index.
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
    // Only the exact text "auto" counts; an absent or different mode leaves it false.
    ni.Auto = in.mode == "auto";
    news.push_back(std::move(ni));
  }
  return news;
}

// The answer's rows for what the queue took of news: a new row, a finished duplicate
// sent again when the request forces it, or the duplicate as it stands. waiting gets
// the rows whose outcome the answer may wait for.
bool SendRows(Server& s, Request& req, Response& res, const sendRequest& in, const std::vector<store::NewItem>& news,
              const std::vector<store::Enqueued>& queued, base::Time t, std::vector<itemResult>& rows,
              std::vector<std::string>& waiting) {
  // Needs queued to hold one result for each entry of news, in the same order.
  for (size_t i = 0; i < news.size(); ++i) {
    const store::Enqueued& got = queued[i];
    itemResult row;
    row.recipient = news[i].Recipient;
    // The duplicate as the enqueue found it; replaced further down if it has moved on since.
    store::Item existing = got.item;
    if (!got.existed) {
      row.queue_id = got.item.ID;
      row.status = got.item.Status;
      waiting.push_back(row.queue_id);
      rows.push_back(std::move(row));
      continue;
    }
    // Force affects finished items only. A duplicate still queued or sending falls through and is
    // reported as it stands, so forcing does not add a second message beside one that is yet to
    // go.
    if (in.force && store::Terminal(got.item.Status)) {
      auto again = s.Store->Resend(req.ctx, got.item.ID, t);
      if (again) {
        row.queue_id = again->ID;
        row.status = again->Status;
        // The ID comes from what Resend returned, so the wait follows the new attempt.
        waiting.push_back(row.queue_id);
        rows.push_back(std::move(row));
        continue;
      }
      if (!again.error().Is(store::ErrInProgress)) {
        serverError(res, again.error());
        return false;
      }
      // Released meanwhile (its number linked): it is going out by itself, so it
      // stays the one message, answered as it now stands.
      auto now_is = s.Store->GetItem(req.ctx, got.item.ID);
      if (!now_is) {
        serverError(res, now_is.error());
        return false;
      }
      existing = std::move(*now_is);
    }
    row.queue_id = existing.ID;
    // Not added to waiting: the answer does not wait for a duplicate, even one that is still
    // pending.
    row.status = "duplicate";
    row.existing_status = existing.Status;
    row.existing_error = existing.LastError;
    rows.push_back(std::move(row));
  }
  return true;
}

// Waits as the request asks for the rows to settle, then answers with every row.
void SendAnswer(Server& s, Request& req, Response& res, std::vector<itemResult>& rows,
                const std::vector<std::string>& waiting) {
  base::Duration wait = parseWait(req.Query("wait"), s.Cfg.WaitMax);
  // With duplicates alone there is nothing to wait for, and the answer goes out at once.
  if (wait > base::Duration::zero() && !waiting.empty()) {
    auto items = s.waitTerminal(req.ctx, waiting, wait);
    for (auto& row : rows) {
      // A duplicate keeps that status, which summarize counts by; its real state is in
      // existing_status.
      if (row.status == "duplicate") continue;
      for (const auto& item : items) {
        // A row whose item could not be read finds no match and keeps the status it had when
        // queued.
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
  // summarize gives 200 or 202, so this is true for each answer written here; how a single message
  // fared is told by its row.
  answer["success"] = status < 400;
  writeJSON(res, status, answer);
}

}  // namespace

// Everything that can refuse the request runs before the enqueue, so a refusal leaves no row
// behind and kept stays false; signedKeeping then stores the nonce with a later batch.
void Server::send(sendKind kind, Request& req, Response& res, pendingNonce* nonce) {
  sendRequest in;
  auto body = decodeJSON(req);
  if (!body || !decodeSendRequest(*body, in)) {
    writeErr(res, 400, "invalid_request", "Error: request is not valid JSON");
    return;
  }
  // Has to come before sendProfile and the enqueue, which use Store without a test of their own.
  if (!Store) {
    serverError(res, base::Error("no database"));
    return;
  }
  std::vector<std::string> recipients;
  if (!SendRecipients(*this, req, res, in, recipients)) return;
  if (!knownVoucherType(in.voucher_type)) {
    writeErr(res, 400, "invalid_request", "Error: unknown voucher type");
    return;
  }
  std::string file_path, caption;
  if (!SendContent(*this, kind, res, in, file_path, caption)) return;
  // One time for the enqueue and for any forced resend, so all rows of a request agree.
  base::Time t = now();
  store::Profile number;
  if (!sendProfile(res, req, in.sender, number)) return;

  auto news = SendItems(in, recipients, number, file_path, caption);
  // The rows and the request's nonce are one commit.
  auto queued = Store->EnqueueSigned(req.ctx, t, news, nonce ? nonce->nonce : std::string(),
                                     nonce ? nonce->expires : base::Time{});
  if (!queued) {
    serverError(res, queued.error());
    return;
  }
  // Set once the store call has succeeded, whatever it decided, so signedKeeping does not store
  // the nonce a second time. After a store error it stays false.
  if (nonce) nonce->kept = true;
  // The outer result tells of a store failure, the inner one whether the request was accepted. An
  // empty inner value gets the same 401 as a nonce that keepNonce finds already used.
  if (!*queued) {
    writeErr(res, 401, "bad_signature", "request not authorised");
    return;
  }
  std::vector<itemResult> rows;
  std::vector<std::string> waiting;
  if (!SendRows(*this, req, res, in, news, **queued, t, rows, waiting)) return;
  SendAnswer(*this, req, res, rows, waiting);
}

}  // namespace velqor::api
