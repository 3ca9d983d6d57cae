// Endpoints whose work belongs to components not built into this program yet.
// Each answers 501 "not_available" with a sentence naming what is missing, so the
// route table, admission and tracing are already in force for them. Whoever builds
// an endpoint moves its method out of this file into the endpoint's own file.
#include "internal/api/reply.h"
#include "internal/api/server.h"

namespace velqor::api {

namespace {
// Only the six campaign handlers below answer with this sentence; the other groups take theirs
// from reply.h.
constexpr std::string_view kNotBuiltCampaigns = "Campaigns are not available in this build";
}  // namespace

// The request has no name here because nothing of it is read: a malformed body or an unknown id
// gets the same 501 as a good one. notAvailable sets the status, the headers and the body, so
// nothing has to follow it.
void Server::supportLog(Request&, Response& res) { notAvailable(res, kNoSupportLog); }
void Server::supportReport(Request&, Response& res) { notAvailable(res, kNoSupportLog); }

// Reading the status and writing the settings answer alike: no setting is stored and no scan is
// started.
void Server::dropStatus(Request&, Response& res) { notAvailable(res, kNoDrop); }
void Server::putDropSettings(Request&, Response& res) { notAvailable(res, kNoDrop); }
void Server::dropScan(Request&, Response& res) { notAvailable(res, kNoDrop); }

// The seven reminder methods share one sentence, so a client cannot tell from the answer which of
// them it reached.
void Server::remindersStatus(Request&, Response& res) { notAvailable(res, kNoReminders); }
void Server::putRemindersConfig(Request&, Response& res) { notAvailable(res, kNoReminders); }
void Server::remindersTestTally(Request&, Response& res) { notAvailable(res, kNoReminders); }
void Server::remindersPreview(Request&, Response& res) { notAvailable(res, kNoReminders); }
void Server::remindersRun(Request&, Response& res) { notAvailable(res, kNoReminders); }
void Server::remindersHistory(Request&, Response& res) { notAvailable(res, kNoReminders); }
void Server::remindersCancel(Request&, Response& res) { notAvailable(res, kNoReminders); }

void Server::campaignSample(Request&, Response& res) { notAvailable(res, kNotBuiltCampaigns); }
void Server::campaignCheck(Request&, Response& res) { notAvailable(res, kNotBuiltCampaigns); }
void Server::campaignUpload(Request&, Response& res) { notAvailable(res, kNotBuiltCampaigns); }
void Server::campaignStart(Request&, Response& res) { notAvailable(res, kNotBuiltCampaigns); }
void Server::campaignList(Request&, Response& res) { notAvailable(res, kNotBuiltCampaigns); }
void Server::campaignStop(Request&, Response& res) { notAvailable(res, kNotBuiltCampaigns); }

// kNoSupport ends with a full stop, unlike the other sentences in reply.h, and it reaches the
// client just as it is written there.
void Server::supportList(Request&, Response& res) { notAvailable(res, kNoSupport); }
void Server::supportNew(Request&, Response& res) { notAvailable(res, kNoSupport); }
void Server::supportDiagnostics(Request&, Response& res) { notAvailable(res, kNoSupport); }
void Server::supportGet(Request&, Response& res) { notAvailable(res, kNoSupport); }
void Server::supportReply(Request&, Response& res) { notAvailable(res, kNoSupport); }
void Server::supportFile(Request&, Response& res) { notAvailable(res, kNoSupport); }

void Server::updatesStatus(Request&, Response& res) { notAvailable(res, kNoUpdates); }
void Server::putUpdatesConfig(Request&, Response& res) { notAvailable(res, kNoUpdates); }
void Server::updatesCheck(Request&, Response& res) { notAvailable(res, kNoUpdates); }
void Server::updatesInstall(Request&, Response& res) { notAvailable(res, kNoUpdates); }

// Not a handler but a value for other code: nullopt says that there is no folder at all, which a
// caller can tell apart from a folder with an empty path.
std::optional<std::string> Server::dropFolder(const base::Context&) { return std::nullopt; }

// Zero is a plain count, not an error, so a caller sees the same as when every message has been
// read.
int64_t Server::supportUnread(const base::Context&) { return 0; }

}  // namespace velqor::api
