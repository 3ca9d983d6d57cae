// The campaign endpoints: the request goes to the campaign package's functions.
#include "internal/api/reply.h"
#include "internal/api/server.h"
#include "internal/campaign/endpoints.h"

namespace velqor::api {

namespace {

// Wraps the request body for the campaign functions without reading it here. The read callback
// holds a reference to req, so the returned Body must not outlive the request.
campaign::Body campaignBody(Request& req) {
  campaign::Body b;
  b.content_type = req.Header("Content-Type");
  b.read = [&req](const std::function<bool(std::string_view)>& sink) { return req.ReadBody(sink); };
  // Lets the campaign code recognise this layer's size-limit error through a callback, without
  // naming ErrBodyTooLarge itself.
  b.too_large = [](const base::Error& e) { return e.Is(ErrBodyTooLarge); };
  return b;
}

void reply(Response& res, const campaign::Answer& a) { writeJSON(res, a.status, a.body); }

// Built afresh for each call, so the default ISD and the time are taken once per request.
campaign::Env campaignEnv(Server& s, Request& req) {
  campaign::Env e;
  e.ctx = req.ctx;
  // Borrowed pointers: the server keeps ownership, and an empty Store or Safety arrives as null.
  e.db = s.Store.get();
  e.safety = s.Safety.get();
  e.data_dir = s.Cfg.DataDir;
  e.default_isd = s.isd(req.ctx);
  e.max_file_bytes = s.Cfg.MaxFileBytes;
  e.now = s.now();
  return e;
}

}  // namespace

// Fills the response directly because reply() would send the download as JSON.
void Server::campaignSample(Request&, Response& res) {
  campaign::Download d = campaign::campaignSample();
  res.status = 200;
  res.Set("Content-Type", d.content_type);
  res.Set("Content-Disposition", d.content_disposition);
  res.body = std::move(d.body);
}
void Server::campaignCheck(Request& req, Response& res) {
  reply(res, campaign::campaignCheck(campaignEnv(*this, req), campaignBody(req)));
}
void Server::campaignUpload(Request& req, Response& res) {
  reply(res, campaign::campaignUpload(campaignEnv(*this, req), campaignBody(req)));
}
void Server::campaignStart(Request& req, Response& res) {
  reply(res, campaign::campaignStart(campaignEnv(*this, req), campaignBody(req)));
}
void Server::campaignList(Request& req, Response& res) { reply(res, campaign::campaignList(campaignEnv(*this, req))); }
// Passes the id parameter and no Body, so a request body is not consulted.
void Server::campaignStop(Request& req, Response& res) {
  reply(res, campaign::campaignStop(campaignEnv(*this, req), req.Param("id")));
}

}  // namespace velqor::api
