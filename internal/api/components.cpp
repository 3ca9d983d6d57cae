// The endpoints whose work belongs to other components: the drop folder, the payment
// reminders, updates, support tickets, the support log and the diagnostics report.
// Each hands the request to its component's endpoint function and writes the answer.
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "internal/api/reply.h"
#include "internal/api/report/report.h"
#include "internal/api/server.h"
#include "internal/drop/drop.h"
#include "internal/drop/endpoints.h"
#include "internal/platform/folders.h"
#include "internal/reminders/endpoints.h"
#include "internal/reminders/reminders.h"
#include "internal/support/download.h"
#include "internal/support/endpoints.h"
#include "internal/support/support.h"
#include "internal/supportlog/supportlog.h"
#include "internal/updater/endpoints.h"
#include "internal/updater/updater.h"

namespace velqor::api {

namespace {

// Writes a Download as it stands, with its own status, headers and raw body, for answers that are
// files and not JSON. The body is copied, since d is const.
void sendBytes(Response& res, const support::Download& d) {
  res.status = d.status;
  for (const auto& [k, v] : d.headers) res.Set(k, v);
  res.body = d.body;
}

// Wraps the read of the body in a function, so that the component decides if and when it is read.
// A failed read comes back as the Result's error. The function refers to req and must not outlive
// the handler's call.
reminders::BodyFn bodyOf(Request& req) {
  return [&req]() -> base::Result<std::string> {
    auto b = req.Body();
    if (!b) return base::Fail(b.error());
    // A copy, so the caller owns the text it gets.
    return std::string(*b);
  };
}

// Packs what reading a form takes: the content type, a reader that hands the body to a sink, and a
// test that tells an over-long body from other errors. The support functions therefore need
// neither Request nor ErrBodyTooLarge. The reader refers to req, so it is good only while the
// request lives.
support::RequestBody formOf(Request& req) {
  return {req.Header("Content-Type"),
          [&req](const std::function<bool(std::string_view)>& sink) { return req.ReadBody(sink); },
          [](const base::Error& e) { return e.Is(ErrBodyTooLarge); }};
}

}  // namespace

// ---- drop folder

void Server::dropStatus(Request& req, Response& res) {
  auto a = drop::DropStatus(req.ctx, Drop.get());
  writeJSON(res, a.status, a.body);
}

void Server::putDropSettings(Request& req, Response& res) {
  // Checked before the body is read, so without a drop folder the answer is the same whatever the
  // request holds.
  if (!Drop) return notAvailable(res, kNoDrop);
  auto body = req.Body();
  if (!body) {
    // A body over the limit gets 413 and any other failed read 400. Both return here, because
    // *body below needs a body that was read.
    if (body.error().Is(ErrBodyTooLarge)) return writeErr(res, 413, "too_large", "request body too large");
    return writeErr(res, 400, "invalid_request", "The request is not valid JSON");
  }
  auto a = drop::PutDropSettings(req.ctx, Drop.get(), *body);
  writeJSON(res, a.status, a.body);
}

void Server::dropScan(Request& req, Response& res) {
  auto a = drop::DropScan(req.ctx, Drop.get());
  writeJSON(res, a.status, a.body);
}

// Reads the folder through Load at each call, so a changed setting counts from the next call on.
// Both pointers are dereferenced below, hence nullopt when either is missing.
std::optional<std::string> Server::dropFolder(const base::Context& ctx) {
  if (!Drop || !Store) return std::nullopt;
  return drop::Load(ctx, *Store, Drop->Defaults).Dir;
}

// ---- payment reminders

void Server::remindersStatus(Request& q, Response& r) {
  auto a = reminders::remindersStatus(Reminders.get(), q.ctx);
  writeJSON(r, a.status, a.body);
}
void Server::putRemindersConfig(Request& q, Response& r) {
  auto a = reminders::putRemindersConfig(Reminders.get(), q.ctx, bodyOf(q));
  writeJSON(r, a.status, a.body);
}
void Server::remindersTestTally(Request& q, Response& r) {
  auto a = reminders::remindersTestTally(Reminders.get(), q.ctx, bodyOf(q));
  writeJSON(r, a.status, a.body);
}
void Server::remindersPreview(Request& q, Response& r) {
  auto a = reminders::remindersPreview(Reminders.get(), q.ctx);
  writeJSON(r, a.status, a.body);
}
void Server::remindersRun(Request& q, Response& r) {
  auto a = reminders::remindersRun(Reminders.get(), q.ctx, bodyOf(q));
  writeJSON(r, a.status, a.body);
}
void Server::remindersHistory(Request& q, Response& r) {
  auto a = reminders::remindersHistory(Reminders.get(), q.ctx);
  writeJSON(r, a.status, a.body);
}
void Server::remindersCancel(Request& q, Response& r) {
  // The time comes from the server's own clock, which a test can set.
  auto a = reminders::remindersCancel(Reminders.get(), q.ctx, now());
  writeJSON(r, a.status, a.body);
}

// ---- updates

void Server::updatesStatus(Request& q, Response& s) {
  auto a = updater::updatesStatus(Updates.get(), q.ctx);
  writeJSON(s, a.status, a.body);
}
void Server::putUpdatesConfig(Request& q, Response& s) {
  // The body is decoded only when there is an updater. Without one an empty JSON value takes its
  // place, so a malformed body cannot add a decoding error to that case. The spelled-out Result
  // gives both arms of the conditional one type.
  auto a = updater::putUpdatesConfig(Updates.get(), q.ctx,
                                     Updates ? decodeJSON(q) : base::Result<nlohmann::json>(nlohmann::json()));
  writeJSON(s, a.status, a.body);
}
void Server::updatesCheck(Request& q, Response& s) {
  auto a = updater::updatesCheck(Updates.get(), q.ctx);
  writeJSON(s, a.status, a.body);
}
void Server::updatesInstall(Request& q, Response& s) {
  auto a = updater::updatesInstall(Updates.get(), q.ctx);
  writeJSON(s, a.status, a.body);
}

// ---- support tickets

void Server::supportList(Request& q, Response& s) {
  auto a = support::supportList(Support.get(), q.ctx);
  writeJSON(s, a.status, a.body);
}
void Server::supportNew(Request& q, Response& s) {
  auto a = support::supportNew(Support.get(), q.ctx, formOf(q));
  writeJSON(s, a.status, a.body);
}
void Server::supportGet(Request& q, Response& s) {
  auto a = support::supportGet(Support.get(), q.ctx, q.Param("id"));
  writeJSON(s, a.status, a.body);
}
void Server::supportReply(Request& q, Response& s) {
  auto a = support::supportReply(Support.get(), q.ctx, q.Param("id"), formOf(q));
  writeJSON(s, a.status, a.body);
}
void Server::supportFile(Request& q, Response& s) {
  auto r = support::supportFile(Support.get(), q.ctx, q.Param("id"), q.Param("fid"));
  // The result holds either a Reply, written as JSON, or a Download, sent as bytes. The return
  // matters: std::get below throws if r holds a Reply.
  if (auto* f = std::get_if<support::Reply>(&r)) return writeJSON(s, f->status, f->body);
  sendBytes(s, std::get<support::Download>(r));
}
// Without a support component the count is 0, so callers need no case of their own for it.
int64_t Server::supportUnread(const base::Context& c) { return Support ? Support->SupportUnread(c) : 0; }

// ---- diagnostics report, support log and support bundle

std::string Server::diagnosticsText(const Request& req) {
  // Both supportDiagnostics and supportReport take their text from here, so the download and the
  // bundle carry the same report.
  return report::diagnosticsText(req.ctx, Store.get(), {Cfg.Version, start, now(), platform::HostName()});
}

void Server::supportDiagnostics(Request& req, Response& res) {
  // Only this direct download passes the text through report::CRLF; supportReport gives it to
  // Bundle as it was built.
  sendBytes(res, support::sendDownload("velqor-diagnostics.txt", report::CRLF(diagnosticsText(req))));
}

void Server::supportLog(Request& req, Response& res) {
  // The view takes the log by reference, so a missing log has to be answered first.
  if (!SupportLog) return notAvailable(res, kNoSupportLog);
  auto [status, body] = report::SupportLogView(*SupportLog, req.Query("day"), req.Query("problems"), req.Query("q"));
  writeJSON(res, status, body);
}

void Server::supportReport(Request& req, Response& res) {
  // Only the log is required here. Store, Drop and Safety go on as plain pointers, null or not.
  if (!SupportLog) return notAvailable(res, kNoSupportLog);
  std::string diag = diagnosticsText(req);
  std::string dropText = report::dropReport(req.ctx, Drop.get());
  std::string settings = report::settingsReport(req.ctx, Store.get(), Drop.get(), Safety.get(), isd(req.ctx));
  auto zip = report::Bundle(diag, dropText, settings, *SupportLog);
  // Nothing has been written to res up to here, so a failed bundle still gives a whole error
  // answer.
  if (!zip) return serverError(res, zip.error());
  // The zip is moved because it may be large and is not used again.
  sendBytes(res, support::sendDownload(report::BundleName(now()), std::move(*zip)));
}

}  // namespace velqor::api
