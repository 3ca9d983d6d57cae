// The dashboard's message pages: the queue with its filters, one message with a
// preview, its attachment, and resend, cancel and delete.
#include "internal/queue/endpoints.h"

#include <algorithm>
#include <memory>
#include <set>

#include <nlohmann/json.hpp>

#include "base/httpdate.h"
#include "base/pathtext.h"
#include "internal/api/reply.h"
#include "internal/api/routes.h"
#include "internal/platform/file.h"
#include "internal/queue/attachment.h"
#include "internal/store/store.h"
#include "internal/templates/templates.h"

namespace velqor::queue {

namespace {

// The item's id from the path, answered 404 when there is no such item.
bool LoadItem(const RouteOptions& o, api::Request& req, api::Response& res, store::Item& out) {
  // On false the answer is already written and out is untouched, so the caller must simply return.
  // Failures other than ErrNotFound go through serverError, so a broken database is not reported
  // as a missing item.
  auto item = o.DB->GetItem(req.ctx, req.Param("id"));
  if (!item) {
    if (item.error().Is(store::ErrNotFound)) {
      api::writeErr(res, 404, "not_found", "queue item not found");
    } else {
      api::serverError(res, item.error());
    }
    return false;
  }
  out = std::move(*item);
  return true;
}

// True means the answer is already written. Each handler calls this first, because they all
// dereference o.DB without a check of their own.
bool NoStore(const RouteOptions& o, api::Response& res) {
  if (o.DB) return false;
  api::serverError(res, base::Error("no database"));
  return true;
}

// ---- the file download's HTTP rules

bool TokenChar(unsigned char c) {
  // The unsigned parameter matters: a byte of 0x80 or more would be negative in a signed char,
  // while here it lands above 0x7f and is refused.
  if (c <= ' ' || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

// Content-Disposition "attachment" with the file name as the media-type rules want
// it: a token as is, other ASCII as a quoted string, anything else in the extended
// form with UTF-8.
std::string Disposition(const std::string& name) {
  // Control characters count as not ASCII here, so a name with a line break takes the percent form
  // below and cannot split the header. An empty name passes, since all_of holds for no characters.
  bool ascii = std::all_of(name.begin(), name.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7f;
  });
  if (!ascii) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string v;
    for (unsigned char c : name) {
      // The star, the quote and the percent sign pass TokenChar but have a meaning of their own in
      // the extended form, so they are escaped as well. Each byte is escaped separately: "é.pdf"
      // in UTF-8 starts with the bytes C3 A9 and becomes "%C3%A9.pdf".
      if (c <= ' ' || c >= 0x7f || c == '*' || c == '\'' || c == '%' || !TokenChar(c)) {
        v += '%';
        v += kHex[c >> 4];
        v += kHex[c & 15];
      } else {
        v += static_cast<char>(c);
      }
    }
    return "attachment; filename*=utf-8''" + v;
  }
  // "a.pdf" goes out bare, while "inv 1.pdf" fails on its space and is quoted below. The empty
  // name is excluded because a bare token needs at least one character; it becomes a pair of
  // quotes.
  if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return TokenChar(c); })) {
    return "attachment; filename=" + name;
  }
  std::string q = "\"";
  for (char c : name) {
    // Without the backslash, a quote inside the name would end the quoted string early.
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return "attachment; filename=" + q + "\"";
}

}  // namespace

// ---- views

nlohmann::json itemView(const store::Item& it) {
  nlohmann::json v = {
      {"id", it.ID},
      {"profile_id", it.ProfileID},
      {"company_guid", it.CompanyGUID},
      {"voucher_type", it.VoucherType},
      {"recipient", it.Recipient},
      {"status", it.Status},
      {"attempts", it.Attempts},
      {"last_error", it.LastError},
      {"message_id", it.WAMessageID},
      {"source", it.Source},
      {"source_ref", it.SourceRef},
      {"created_at", base::FormatRFC3339(it.CreatedAt)},
      {"updated_at", base::FormatRFC3339(it.UpdatedAt)},
      {"message_text", it.MessageText},
      {"caption", it.CaptionRaw},
  };
  // An unset time is left out rather than sent as a zero date, so a reader of the view must test
  // for the key. The same goes for file_name and resend_of.
  if (!base::IsZero(it.NextAttemptAt)) v["next_attempt_at"] = base::FormatRFC3339(it.NextAttemptAt);
  if (!base::IsZero(it.SentAt)) v["sent_at"] = base::FormatRFC3339(it.SentAt);
  if (!base::IsZero(it.DeliveredAt)) v["delivered_at"] = base::FormatRFC3339(it.DeliveredAt);
  if (!base::IsZero(it.ReadAt)) v["read_at"] = base::FormatRFC3339(it.ReadAt);
  if (!it.FilePath.empty()) v["file_name"] = base::BaseName(it.FilePath);
  if (!it.ResendOf.empty()) v["resend_of"] = it.ResendOf;
  return v;
}

std::string preview(const store::Item& item) {
  auto values = templates::Parse(item.CaptionRaw);
  // A caption that does not parse as template values is shown as it was stored.
  if (!values) return item.CaptionRaw;
  // Choices are settled before the values go in, so Spin never works on text that came from the
  // values. FirstPick keeps the preview the same on each call; a send picks at random, so its
  // wording may differ.
  std::string spun = templates::Spin(templates::Default(item.VoucherType), templates::FirstPick);
  return templates::Render(spun, *values);
}

namespace {

// The folders whose files the routes may read: AllowedDirs, the data folder's
// "campaigns", and the drop folder when there is one.
std::vector<std::string> FileDirs(const RouteOptions& o, const base::Context& ctx) {
  // A copy, because the options are shared by all the routes and must not grow with each request.
  std::vector<std::string> dirs = o.AllowedDirs;
  if (!o.DataDir.empty()) dirs.push_back(base::PathText(base::U8Path(o.DataDir) / "campaigns"));
  if (o.DropFolder) {
    // The drop folder is asked for on each call, so a changed setting counts from the next
    // request. A failed lookup or an empty name adds no folder.
    if (auto folder = o.DropFolder(ctx); folder && !folder->empty()) dirs.push_back(*folder);
  }
  return dirs;
}

void QueueList(const RouteOptions& o, api::Routes& routes, api::Request& req, api::Response& res) {
  if (NoStore(o, res)) return;
  int limit = 50;
  std::string text = req.Query("limit");
  // The digit and length checks keep std::stoi from throwing or overflowing. Text that fails them,
  // or a number outside 1 to 500, leaves the default: "200" gives 200, while "0", "501" and "abc"
  // give 50.
  if (!text.empty() && text.size() <= 4 &&
      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int n = std::stoi(text);
    if (n >= 1 && n <= 500) limit = n;
  }
  std::string searched_to;
  auto items = o.DB->ListItems(req.ctx, req.Query("status"), req.Query("profile"), req.Query("q"), req.Query("cursor"),
                               limit, &searched_to);
  if (!items) {
    api::serverError(res, items.error());
    return;
  }
  nlohmann::json list = nlohmann::json::array();
  for (const auto& it : *items) list.push_back(itemView(it));
  // The last row's id is the cursor even when the page is not full, so a client may need one more
  // request, which returns no items and an empty cursor, to learn that the list has ended.
  std::string next = items->empty() ? "" : items->back().ID;
  nlohmann::json answer{{"success", true}, {"items", list}, {"next_cursor", next}};
  // A search that stopped at its bound before the page was full: the page says so,
  // and the cursor goes on from the oldest row it looked at.
  if (!searched_to.empty()) {
    answer["next_cursor"] = searched_to;
    answer["search_limit"] = store::DB::kSearchScan;
  }
  api::writeJSON(res, 200, answer);
}

void QueueByNumber(const RouteOptions& o, api::Routes& routes, api::Request& req, api::Response& res) {
  if (NoStore(o, res)) return;
  auto list = o.DB->ListProfiles(req.ctx);
  if (!list) {
    api::serverError(res, list.error());
    return;
  }
  auto counts = o.DB->MessageCounts(req.ctx, routes.Now());
  if (!counts) {
    api::serverError(res, counts.error());
    return;
  }
  auto row = [](const std::string& id, const std::string& label, const std::string& phone, const std::string& state,
                const store::Counts& c) {
    // ordered_json keeps the keys in the order they are set here; plain json would sort them.
    nlohmann::ordered_json r;
    r["profile_id"] = id;
    r["label"] = label;
    r["phone"] = phone;
    r["state"] = state;
    r["sent_today"] = c.SentToday;
    r["sent_month"] = c.SentMonth;
    r["sent_total"] = c.SentTotal;
    r["failed_total"] = c.FailedTotal;
    return r;
  };
  nlohmann::ordered_json numbers = nlohmann::ordered_json::array();
  std::set<std::string> listed;
  for (const auto& p : *list) {
    listed.insert(p.ID);
    auto it = counts->find(p.ID);
    // A number that has no counts yet still gets its row, with a default Counts.
    numbers.push_back(row(p.ID, p.Label, p.WAPhone, p.State, it == counts->end() ? store::Counts{} : it->second));
  }
  // The totals are summed over the counts, not over the listed profiles, so messages of removed
  // numbers stay in them. With profiles A and B, and counts of 3 for A and 2 for C, the rows are
  // A, B and then C as "removed", and the total is 5.
  store::Counts all;
  for (const auto& [id, c] : *counts) {  // the map is in ascending id order
    all.SentToday += c.SentToday;
    all.SentMonth += c.SentMonth;
    all.SentTotal += c.SentTotal;
    all.FailedTotal += c.FailedTotal;
    if (!listed.count(id)) numbers.push_back(row(id, "", "", "removed", c));
  }
  nlohmann::ordered_json total;
  total["sent_today"] = all.SentToday;
  total["sent_month"] = all.SentMonth;
  total["sent_total"] = all.SentTotal;
  total["failed_total"] = all.FailedTotal;
  nlohmann::ordered_json answer;
  answer["all"] = std::move(total);
  answer["numbers"] = std::move(numbers);
  answer["success"] = true;
  api::writeJSON(res, 200, answer);
}

void QueueStats(const RouteOptions& o, api::Routes& routes, api::Request& req, api::Response& res) {
  if (NoStore(o, res)) return;
  auto stats = o.DB->Stats(req.ctx);
  if (!stats) {
    api::serverError(res, stats.error());
    return;
  }
  // Starting from an explicit object makes empty statistics come out as {} and not as null.
  nlohmann::json table = nlohmann::json::object();
  for (const auto& [k, v] : *stats) table[k] = v;
  api::writeJSON(res, 200, nlohmann::json{{"success", true}, {"stats", table}});
}

void QueueItem(const RouteOptions& o, api::Routes& routes, api::Request& req, api::Response& res) {
  if (NoStore(o, res)) return;
  store::Item item;
  if (!LoadItem(o, req, res, item)) return;
  nlohmann::json view = itemView(item);
  // The limit of 0 means no size check, so a file too large to send still counts as available.
  // Each refusal of checkFile becomes false; a message without a file has no such key at all.
  if (!item.FilePath.empty())
    view["file_available"] = checkFile(item.FilePath, FileDirs(o, req.ctx), 0, o.Pinned.get()).has_value();
  // The preview stands in only while the row has no stored message text.
  if (item.MessageText.empty()) view["message_preview"] = preview(item);
  api::writeJSON(res, 200, nlohmann::json{{"success", true}, {"item", view}});
}

void QueueFile(const RouteOptions& o, api::Routes& routes, api::Request& req, api::Response& res) {
  if (NoStore(o, res)) return;
  // LoadItem is not used here because an unknown id and a message without a file get the same 404
  // text.
  auto item = o.DB->GetItem(req.ctx, req.Param("id"));
  if (!item && !item.error().Is(store::ErrNotFound)) {
    api::serverError(res, item.error());
    return;
  }
  if (!item || item->FilePath.empty()) {
    api::writeErr(res, 404, "not_found", "this message has no file");
    return;
  }
  // A refused path, a failed open and something that is not a regular file share this one answer,
  // so the reply does not tell which of them it was.
  auto gone = [&res] { api::writeErr(res, 404, "file_not_found", "the file is no longer on this PC"); };
  auto path = checkFile(item->FilePath, FileDirs(o, req.ctx), 0, o.Pinned.get());
  if (!path) return gone();
  // The file stays open from the size check to the last byte sent, so what is sent
  // is the file that was checked even if the name is replaced meanwhile; a link put
  // in the file's place after the check is not followed.
  auto opened = platform::File::OpenRead(base::U8Path(*path));
  if (!opened) return gone();
  // Shared ownership lets the stream callback keep the file open after this handler returns;
  // std::function also needs a callable that can be copied, which a captured File held by move
  // would not be.
  auto file = std::make_shared<platform::File>(std::move(*opened));
  auto info = file->Stat();
  if (!info || !info->Regular) return gone();
  int64_t size = info->Size;
  // HTTP dates have whole seconds; compare at that precision.
  base::Time mtime = std::chrono::floor<std::chrono::seconds>(info->ModTime);

  // These headers are set before the conditions are tested, so the early 412 and 304 answers carry
  // them too.
  res.Set("Accept-Ranges", "bytes");
  res.Set("Last-Modified", base::FormatHTTPDate(mtime));
  res.Set("X-Content-Type-Options", "nosniff");
  res.Set("Content-Disposition", Disposition(base::BaseName(*path)));

  base::Time since;
  std::string ius = req.Header("If-Unmodified-Since");
  // A date that does not parse is ignored, as if the header were absent.
  if (!ius.empty() && base::ParseHTTPDate(ius, since) && mtime > since) {
    res.status = 412;
    res.body.clear();
    return;
  }
  std::string ims = req.Header("If-Modified-Since");
  // If-None-Match, when present, takes precedence and switches this test off. The rounding of
  // mtime matters here: a file changed at 10:00:00.7 is announced as 10:00:00, and when the client
  // sends that back the two are equal and the answer is 304.
  if (req.Header("If-None-Match").empty() && !ims.empty() && base::ParseHTTPDate(ims, since) && mtime <= since) {
    res.status = 304;
    res.headers.Del("Content-Type");
    res.body.clear();
    return;
  }
  std::string range = req.Header("Range");
  std::string if_range = req.Header("If-Range");
  if (!range.empty() && !if_range.empty()) {
    base::Time when;
    // The date must match exactly, not merely be no older. An entity tag does not parse as a date,
    // so it also leads to the whole file.
    if (!base::ParseHTTPDate(if_range, when) || when != mtime) range.clear();  // changed since: whole file
  }
  // The status is set first because AnswerRange may replace it. When it returns nothing, the
  // answer in res is already final and no file bytes follow.
  res.status = 200;
  auto send = AnswerRange(range, size, res);
  if (!send) return;
  int64_t start = send->start, length = send->length;
  res.Set("Content-Type", "application/octet-stream");
  res.stream_length = length;
  // The captures are by value since the callback can run after this function's locals are gone.
  res.stream = [file, start, length](const std::function<bool(std::string_view)>& write) {
    std::vector<char> buf(size_t{64} * 1024);
    int64_t at = start, left = length;
    while (left > 0) {
      // The last read is cut to what is left of the range: 150000 bytes go out as 65536, 65536 and
      // 18928.
      auto got = file->ReadAt(buf.data(), static_cast<size_t>(std::min(left, static_cast<int64_t>(buf.size()))), at);
      if (!got || *got == 0) break;  // the file shrank or cannot be read: the answer falls short
      if (!write(std::string_view(buf.data(), *got))) break;
      at += static_cast<int64_t>(*got);
      left -= static_cast<int64_t>(*got);
    }
  };
}

void QueueResend(const RouteOptions& o, api::Routes& routes, api::Request& req, api::Response& res) {
  if (NoStore(o, res)) return;
  // The store judges the row's state and acts on it in one call; a separate look beforehand could
  // be out of date by the time of the change.
  auto item = o.DB->Resend(req.ctx, req.Param("id"), routes.Now());
  if (!item) {
    if (item.error().Is(store::ErrNotFound)) {
      api::writeErr(res, 404, "not_found", "queue item not found");
    } else if (item.error().Is(store::ErrInProgress)) {
      api::writeErr(res, 409, "conflict", "This message is still in progress");
    } else {
      api::serverError(res, item.error());
    }
    return;
  }
  // 202 because the message has only been queued; the sending happens later.
  api::writeJSON(res, 202, nlohmann::json{{"success", true}, {"item", itemView(*item)}});
}

void QueueCancel(const RouteOptions& o, api::Routes& routes, api::Request& req, api::Response& res) {
  if (NoStore(o, res)) return;
  auto st = o.DB->Cancel(req.ctx, req.Param("id"), routes.Now());
  if (!st) {
    if (st.error().Is(store::ErrNotFound)) {
      // An unknown id is a 404, while a row that exists but has left the waiting state is a 409,
      // so the page can tell the two apart.
      api::writeErr(res, 404, "not_found", "queue item not found");
    } else if (st.error().Is(store::ErrNotWaiting)) {
      api::writeErr(res, 409, "conflict", "This message is no longer waiting to be sent");
    } else {
      api::serverError(res, st.error());
    }
    return;
  }
  api::writeJSON(res, 200, nlohmann::json{{"success", true}});
}

void QueueDelete(const RouteOptions& o, api::Routes& routes, api::Request& req, api::Response& res) {
  if (NoStore(o, res)) return;
  // Only the store is asked to delete; this handler does not touch the attachment on disk.
  auto st = o.DB->DeleteItem(req.ctx, req.Param("id"));
  if (!st) {
    if (st.error().Is(store::ErrNotFound)) {
      api::writeErr(res, 404, "not_found", "queue item not found");
    } else if (st.error().Is(store::ErrInProgress)) {
      api::writeErr(res, 409, "conflict", "This message is still in progress");
    } else {
      api::serverError(res, st.error());
    }
    return;
  }
  api::writeJSON(res, 200, nlohmann::json{{"success", true}});
}

}  // namespace

void AddRoutes(api::Routes& routes, RouteOptions o) {
  // One constant copy of the options is shared by the eight routes, so the caller's own may go
  // away after this call.
  auto opts = std::make_shared<const RouteOptions>(std::move(o));
  // The helper refers to locals of this function and is used only while it runs; auto h lets it
  // take each handler as it is.
  auto add = [&routes, &opts](const char* method, const char* pattern, auto h) {
    api::AddWith(routes, opts, method, pattern, h);
  };
  add("GET", "/api/queue/list", QueueList);
  add("GET", "/api/queue/by-number", QueueByNumber);
  add("GET", "/api/queue/stats", QueueStats);
  add("GET", "/api/queue/item/{id}", QueueItem);
  add("GET", "/api/queue/item/{id}/file", QueueFile);
  add("POST", "/api/queue/item/{id}/resend", QueueResend);
  add("POST", "/api/queue/item/{id}/cancel", QueueCancel);
  add("DELETE", "/api/queue/item/{id}", QueueDelete);
}

}  // namespace velqor::queue
