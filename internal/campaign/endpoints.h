// The dashboard's campaign endpoints: the sample file, the check of a CSV file, the
// upload of the file to send into the data folder's "campaigns" folder, the start
// of a campaign, the list and the stop. Each endpoint is a function of the request's
// data that answers an HTTP status and the JSON reply; AddRoutes puts them on the
// API's routes, which only hand over the request and write the answer.
//
// Replies are built with their keys in alphabetical order (the API's maps), except
// the problem records, which keep their field order.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "internal/api/json_reply.h"
#include "internal/campaign/campaign.h"

namespace velqor::store {
class DB;
struct Profile;
struct Campaign;
}  // namespace velqor::store
namespace velqor::safety {
class Service;
}
namespace velqor::api {
class Routes;
}

namespace velqor::campaign {

// The file types a campaign may send, in the order the dashboard shows them.
inline constexpr std::array<std::string_view, 9> kFileTypes = {"pdf", "jpg",  "jpeg", "png", "xlsx",
                                                               "xls", "docx", "csv",  "txt"};
inline constexpr int kMaxText = 4000;             // characters of a campaign's text
inline constexpr size_t kMaxFileName = 120;       // characters of a stored file name
inline constexpr size_t kMaxTextStart = 60;       // characters of a text preview
inline constexpr int64_t kDefaultDailyCap = 200;  // shown when a number's settings cannot be read
inline constexpr int64_t kDefaultMaxFileBytes = 104857600;
inline constexpr char kCampaignsFolder[] = "campaigns";
inline constexpr char kUploadPrefix[] = "upload-";
// An upload is received into its folder under base::kPartialSuffix and renamed to its
// own name once whole, so a stop in between leaves nothing that a start can take.
inline constexpr base::Duration kUploadLifetime = std::chrono::hours(24);

// The body limit of the request was exceeded (readCSV's error for it).
extern const base::Error ErrBodyTooLarge;  // "request body too large"

// An endpoint's answer: the HTTP status and the JSON reply.
using Answer = api::JSONReply;

// The request body as the endpoints read it.
struct Body {
  std::string content_type;  // the request's Content-Type header
  // Streams the body to sink in pieces under the request's body limit; a sink that
  // answers false ends the reading (the result is then not looked at).
  std::function<base::Status(const std::function<bool(std::string_view)>& sink)> read;
  // Whether an error of read means that the body limit was exceeded.
  std::function<bool(const base::Error&)> too_large;

  // A body already in memory, with no limit.
  static Body Text(std::string content_type, std::string data);
};

// What every endpoint needs of the service.
struct Env {
  base::Context ctx;
  store::DB* db = nullptr;            // app.db
  safety::Service* safety = nullptr;  // may be absent
  std::string data_dir;               // empty: files cannot be stored
  std::string default_isd;            // the API's default country code for this request
  int64_t max_file_bytes = 0;         // kDefaultMaxFileBytes when 0 or less
  base::Time now;
  // Tests stand in for the process being stopped here: when it answers true after a
  // step ("upload-received", "start-moved", "start-stored"), the endpoint returns at
  // once, leaving the files and rows as that step left them.
  std::function<bool(std::string_view step)> interrupt;
};

// GET /api/campaign/sample: status 200 with these headers and body.
struct Download {
  std::string content_type;
  std::string content_disposition;
  std::string body;
};
Download campaignSample();

// POST /api/campaign/check: the CSV file as a form part named "file" or as the body.
Answer campaignCheck(const Env& env, const Body& body);
// POST /api/campaign/upload: a form part named "file" with a file name, streamed into
// a new upload folder. A refused or broken upload leaves no folder behind.
Answer campaignUpload(const Env& env, const Body& body);
// POST /api/campaign/start: the JSON start request. A start that fails after moving
// the upload puts the folder back; nothing is queued unless everything is. A start
// key ("start_key", made by the page when it checks the file) makes the start
// idempotent: a second start with it answers the campaign the first one made.
Answer campaignStart(const Env& env, const Body& body);
// GET /api/campaign/list.
Answer campaignList(const Env& env);
// POST /api/campaign/{id}/stop.
Answer campaignStop(const Env& env, const std::string& id);

// The six routes over app.db, the safety layer (may be absent) and the data folder
// (empty: files cannot be stored); the upload may bring a whole attachment.
void AddRoutes(api::Routes& routes, std::shared_ptr<store::DB> db, std::shared_ptr<safety::Service> safety,
               std::string data_dir);

// What RecoverCampaigns removed.
struct Recovered {
  int partial_uploads = 0;  // upload folders that were never received whole
  int unstarted = 0;        // campaign folders whose start stopped before it was stored
};
// Run when the service starts, before any request: removes what a stop in the
// middle of an upload or a start left in the campaigns folder, so that every
// campaign folder belongs to a stored campaign and every upload folder is whole.
Recovered RecoverCampaigns(const base::Context& ctx, store::DB& db, const std::string& data_dir);

// ---- helpers

// The CSV bytes of a check request; ErrBodyTooLarge past the body limit.
base::Result<std::string> readCSV(const Body& body);
// The refusal of a check whose file was not read or not accepted.
Answer listProblem(const base::Error& err);
// The reply object of a checked list.
nlohmann::ordered_json listView(const List& list);
// The reply object of a campaign; numbers maps profile ids to numbers.
nlohmann::ordered_json campaignView(const std::map<std::string, store::Profile>& numbers, const store::Campaign& c);
// The safe stored name of an uploaded file's name; empty when nothing is left (or the
// extension alone is longer than a stored name may be).
std::string campaignFileName(std::string_view name);
// Whether the extension of the name (or path) is one of kFileTypes, in any case.
bool allowedType(std::string_view name);
// Removes the upload folders of the campaigns folder older than kUploadLifetime.
void pruneUploads(const std::filesystem::path& campaigns, base::Time now);
// The campaigns folder of a data folder.
std::filesystem::path campaignsDir(const std::string& data_dir);
// The upload's folder and the resolved path of its one file; fails with "bad id",
// "missing" or "not allowed".
base::Result<std::pair<std::filesystem::path, std::string>> uploadedFile(const std::string& data_dir,
                                                                         int64_t max_file_bytes,
                                                                         const std::string& upload_id);

}  // namespace velqor::campaign
