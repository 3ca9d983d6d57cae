// The settings and diagnostics routes over real HTTP against a server on 127.0.0.1
// with a real app.db and signed requests.
#include "internal/settings/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

#include <nlohmann/json.hpp>

#include "internal/api/server.h"
#include "internal/platform/system.h"
#include "internal/store/store.h"
#include "testing/apitest/apitest.h"

namespace velqor::settings {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Checks over HTTP that the settings routes validate, store and trace a change, and that the
// diagnostics snapshot reflects the queue's rows. The fixture hands the routes the same database
// handle the tests hold, so a test can prepare rows or close the store and then see the effect in
// an answer. Changes need a session and the X-VQ-UI header; reading the settings needs only the
// session.
class Endpoints : public apitest::RouteTest {
 protected:
  void AddRoutes(api::Server& s) override {
    // The braces fill Options by position, and Version and DataDir are both strings, so swapping
    // them would still compile.
    settings::AddRoutes(s.Features(), {fx->db, fx->cfg.Version, fx->dir.string(), allowedDirs});
  }
};

TEST_F(Endpoints, Diagnostics) {
  auto p = Number("Shop", "919800000001");
  auto it = Enqueue(p.ID, "919876543210");
  ASSERT_TRUE(fx->db->ClaimDue(ctx(), p.ID, Now()));
  // The true makes this failure final, which is why the queue holds one failed_final row below.
  ASSERT_TRUE(fx->db->Fail(ctx(), it.ID, "boom", true, base::Time{}, Now()));
  auto v = Body(Do("GET", "/api/diagnostics"));
  EXPECT_EQ(v["os"], platform::OSArch());
  EXPECT_EQ(v["version"], "2.0.0");
  EXPECT_EQ(v["default_isd"], "91");
  EXPECT_EQ(v["queue"], json({{"failed_final", 1}}));
  EXPECT_EQ(v["profiles"][0]["phone"], "919800000001");
  // The whole array is compared, so an extra field fails too. The stored time has three decimals
  // (.250Z); the answer drops the trailing zero.
  EXPECT_EQ(v["recent_failures"],
            json::array({{{"at", "2025-12-15T12:00:00.25Z"}, {"error", "boom"}, {"id", it.ID}, {"voucher_type", ""}}}));
  EXPECT_EQ(v["time"].get<std::string>().find('.'), std::string::npos);
  EXPECT_EQ(v["success"], true);
}

TEST_F(Endpoints, SettingsChangesAreTracedOnlyWhenTheySucceed) {
  std::string token = Login();
  auto h = Session(token);
  h.emplace("X-VQ-UI", "1");
  EXPECT_EQ(client->Put("/api/settings", h, "{\"default_isd\":\"+91\"}", "application/json")->status, 400);
  EXPECT_TRUE(fx->trace->Lines().empty());
  // The key matches whatever its case, and text after the JSON object is ignored.
  auto ok = client->Put("/api/settings", h, "{\"Default_ISD\":\"1\"} trailing", "application/json");
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "{\"default_isd\":\"1\",\"success\":true}\n");
  EXPECT_THAT(fx->trace->Lines(), ::testing::ElementsAre("SETTINGS||settings saved"));
  auto got = json::parse(client->Get("/api/settings", Session(token))->body);
  EXPECT_EQ(got["default_isd"], "1");
  EXPECT_EQ(got["export_dirs"], json(allowedDirs));
  // Refused and unbuilt endpoints write nothing.
  client->Post("/api/profiles/X/test-send", h, "{}", "application/json");
  client->Patch("/api/profiles/X", h, "{}", "application/json");
  // Lacks the X-VQ-UI header, so the session alone is refused and 1 stays the stored code.
  client->Put("/api/settings", Session(token), "{\"default_isd\":\"44\"}", "application/json");  // 403
  EXPECT_EQ(fx->trace->Lines().size(), 1u);
  EXPECT_EQ(fx->server->isd(base::Context::Background()), "1");
}

// A store that fails is a fault of the server, answered without its cause.
TEST_F(Endpoints, SettingsStoreFailuresAreServerFaults) {
  std::string token = Login();
  ASSERT_TRUE(fx->db->Close());
  auto h = Session(token);
  h.emplace("X-VQ-UI", "1");
  // A plain-digit code gets past the check that refuses "+91", so the closed store decides the
  // answer.
  auto put = client->Put("/api/settings", h, "{\"default_isd\":\"44\"}", "application/json");
  EXPECT_EQ(put->status, 500);
  EXPECT_THAT(put->body, ::testing::Not(HasSubstr("disk")));
}

}  // namespace
}  // namespace velqor::settings
