// Renaming and removing a WhatsApp number, the test send, and the diagnostics
// snapshot of the dashboard.
#include <chrono>

#include <nlohmann/json.hpp>

#include "base/ulid.h"
#include "internal/api/endpoints.h"
#include "internal/api/reply.h"
#include "internal/api/server.h"
#include "internal/normalize/normalize.h"
#include "internal/platform/folders.h"
#include "internal/platform/system.h"
#include "internal/queue/endpoints.h"
#include "internal/store/store.h"

namespace velqor::api {

namespace {

// Sent by testSend when the request has no text, or only white space.
constexpr char kTestCaption[] = "Velqor test message. If you can read this, WhatsApp is linked correctly.";

// Reads a text member of a JSON object; false when the body is not an object or the
// member is not a text. An absent or null member leaves out empty.
bool TextMember(const nlohmann::json& body, std::string_view name, std::string& out) {
  // A body that is the JSON value null passes as an object without members: the result is true and
  // out stays as it was. An array, a number or a text fails.
  if (!body.is_object()) return body.is_null();
  // member falls back to a match without letter case, so "Label" is found where "label" is asked
  // for.
  const nlohmann::json* v = member(body, name);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// The public form of a number, shared by the list and by the answer to a creation, so that both
// show the same four fields. listProfiles hands it on to addCondition as well.
nlohmann::json NumberView(const store::Profile& p) {
  return {{"id", p.ID}, {"label", p.Label}, {"phone", p.WAPhone}, {"state", p.State}};
}

// True means that the answer has already been written and the caller must return at once; going on
// would use a null Store.
bool NoStore(Server& s, Response& res) {
  if (s.Store) return false;
  serverError(res, base::Error("no database"));
  return true;
}

// Any error but ErrNotFound goes to serverError, which hides its text behind a 500, or answers 507
// when the disk is full.
void ProfileError(Response& res, const base::Error& err) {
  if (err.Is(store::ErrNotFound)) {
    writeErr(res, 404, "not_found", "profile not found");
  } else {
    serverError(res, err);
  }
}

}  // namespace

void Server::listProfiles(Request& req, Response& res) {
  if (NoStore(*this, res)) return;
  auto list = Store->ListProfiles(req.ctx);
  if (!list) {
    serverError(res, list.error());
    return;
  }
  // Made as an array from the start, so that no numbers come out as [] and not as null.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& p : *list) {
    auto v = NumberView(p);
    // v is moved into the array on the next line, so this call has to come first.
    addCondition(p.ID, v);
    out.push_back(std::move(v));
  }
  writeJSON(res, 200, nlohmann::json{{"success", true}, {"profiles", out}});
}

void Server::createProfile(Request& req, Response& res) {
  auto body = decodeJSON(req);
  std::string label;
  // An unreadable body, one that is no object, and a label that is missing or not a text all leave
  // label empty, so the one check below answers them with the same 400. That check runs before the
  // database is looked for, so a bad request gets 400 even without one.
  if (body && body->is_object()) {
    const nlohmann::json* v = member(*body, "label");
    if (v && v->is_string()) label = trimSpace(v->get<std::string>());
  }
  if (label.empty()) {
    writeErr(res, 400, "invalid_request", "label is required");
    return;
  }
  if (NoStore(*this, res)) return;
  auto p = Store->CreateProfile(req.ctx, label, now());
  if (!p) {
    serverError(res, p.error());
    return;
  }
  writeJSON(res, 201, nlohmann::json{{"success", true}, {"profile", NumberView(*p)}});
}

// A null or absent label passes TextMember but leaves the text empty, so the trim check is what
// refuses it. The number is not looked up first: UpdateProfile reports an unknown id itself, and
// ProfileError turns that into 404.
void Server::patchProfile(Request& req, Response& res) {
  auto body = decodeJSON(req);
  std::string label;
  if (!body || !TextMember(*body, "label", label) || trimSpace(label).empty()) {
    writeErr(res, 400, "invalid_request", "A name is required");
    return;
  }
  if (!Store) {
    serverError(res, base::Error("no database"));
    return;
  }
  if (auto st = Store->UpdateProfile(req.ctx, req.Param("id"), trimSpace(label), now()); !st) {
    ProfileError(res, st.error());
    return;
  }
  writeJSON(res, 200, nlohmann::json{{"success", true}});
}

// The steps run from harmless to final: find the number, count its waiting messages, reset the
// WhatsApp link, archive. Each one answers and returns on failure, so a later step runs only when
// those before it passed.
void Server::deleteProfile(Request& req, Response& res) {
  if (!Store) {
    serverError(res, base::Error("no database"));
    return;
  }
  const std::string id = req.Param("id");
  auto p = Store->GetProfile(req.ctx, id);
  if (!p) {
    ProfileError(res, p.error());
    return;
  }
  // Every check that can refuse the removal comes before the WhatsApp link is
  // reset: a refused removal must leave the number linked.
  auto waiting = Store->PendingCount(req.ctx, id);
  if (!waiting) {
    serverError(res, waiting.error());
    return;
  }
  if (*waiting > 0) {
    writeErr(res, 409, "conflict", "This number still has messages waiting to be sent");
    return;
  }
  // Without an adapter there is no link to reset, and the number is archived all the same.
  if (WA) {
    // A failed reset stops here, before the archive, so the number stays in place and the removal
    // can be asked for again. The adapter's own text goes to the caller.
    if (auto st = WA->Reset(req.ctx, id); !st) {
      writeErr(res, 409, "conflict", st.error().What());
      return;
    }
  }
  // A message may have been queued since the count above. ArchiveProfile reports that as
  // ErrProfileBusy, which gets the same 409 as a count above zero.
  if (auto st = Store->ArchiveProfile(req.ctx, id, now()); !st) {
    if (st.error().Is(store::ErrProfileBusy)) {
      writeErr(res, 409, "conflict", "This number still has messages waiting to be sent");
    } else {
      ProfileError(res, st.error());
    }
    return;
  }
  writeJSON(res, 200, nlohmann::json{{"success", true}});
}

// Puts a test message in the queue and answers 202 with the queued item; nothing is sent within
// the request, so a success here does not mean that the message was delivered.
void Server::testSend(Request& req, Response& res) {
  auto body = decodeJSON(req);
  std::string number, text;
  if (!body || !TextMember(*body, "number", number) || !TextMember(*body, "text", text)) {
    writeErr(res, 400, "invalid_request", "The request is not valid");
    return;
  }
  if (!Store) {
    serverError(res, base::Error("no database"));
    return;
  }
  // isd gives the default country code that Phone works with. The refusal quotes the number as the
  // caller typed it.
  auto phone = normalize::Phone(number, isd(req.ctx));
  if (!phone) {
    writeErr(res, 422, "invalid_number", "Invalid contact number: " + number);
    return;
  }
  // An archived number can no longer send; its test would wait for ever.
  auto p = Store->ActiveProfile(req.ctx, req.Param("id"));
  if (!p) {
    ProfileError(res, p.error());
    return;
  }
  store::NewItem ni;
  ni.ProfileID = p->ID;
  ni.VoucherType = "test";
  ni.Recipient = *phone;
  // The fresh ULID gives each test its own key, so two tests with the same number and text still
  // carry different ones.
  ni.IdemKey = "test|" + base::NewULID();
  std::string caption = trimSpace(text);
  // The text was trimmed first, so one made of blanks counts as none and gets the standard
  // caption.
  ni.CaptionRaw = caption.empty() ? kTestCaption : caption;
  ni.Source = store::SourceUI;
  auto got = Store->Enqueue(req.ctx, now(), ni);
  if (!got) {
    serverError(res, got.error());
    return;
  }
  writeJSON(res, 202, nlohmann::json{{"success", true}, {"item", queue::itemView(got->item)}});
}

// Gathers what can be read and answers 200 in any case: a missing database or a failed query
// leaves its section at the starting value and does not spoil the others.
void Server::diagnostics(Request& req, Response& res) {
  nlohmann::json profiles = nlohmann::json::array();
  // Stays null when the counts could not be read; it becomes an object, maybe an empty one, only
  // after Stats has succeeded.
  nlohmann::json queue = nullptr;
  nlohmann::json failures = nlohmann::json::array();
  if (Store) {
    if (auto list = Store->ListProfiles(req.ctx)) {
      for (const auto& p : *list) {
        profiles.push_back({{"id", p.ID}, {"label", p.Label}, {"phone", p.WAPhone}, {"state", p.State}});
      }
    }
    if (auto stats = Store->Stats(req.ctx)) {
      queue = nlohmann::json::object();
      for (const auto& [k, v] : *stats) queue[k] = v;
    }
    if (auto items = Store->ListItems(req.ctx, store::StatusFailedFinal, "", "", "", 10)) {
      for (const auto& it : *items) {
        failures.push_back({{"at", base::FormatRFC3339(it.UpdatedAt)},
                            {"error", it.LastError},
                            {"id", it.ID},
                            {"voucher_type", it.VoucherType}});
      }
    }
  }
  // Cut down to the whole second, never rounded up: 12.9 seconds past the minute is shown as 12.
  auto t = std::chrono::floor<std::chrono::seconds>(now());
  // duration_cast drops the fraction, so a program started 59.9 seconds ago reports 59.
  auto up = std::chrono::duration_cast<std::chrono::seconds>(base::Now() - start).count();
  writeJSON(res, 200,
            nlohmann::json{{"success", true},
                           {"data_dir", Cfg.DataDir},
                           {"default_isd", isd(req.ctx)},
                           {"export_dirs", Cfg.AllowedDirs},
                           {"version", Cfg.Version},
                           {"host", platform::HostName()},
                           {"os", platform::OSArch()},
                           {"time", base::FormatRFC3339Local(base::Time(t))},
                           {"uptime_s", up},
                           {"profiles", profiles},
                           {"queue", queue},
                           {"recent_failures", failures}});
}

}  // namespace velqor::api
