/*
 * Checks that the root path serves the index entry of Files() unchanged, be it embedded or the
 * placeholder.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/webui/webui.h"

namespace velqor::webui {
namespace {

TEST(WebUI, ServesItsIndexPage) {
  auto files = Files();
  auto index = std::find_if(files.begin(), files.end(), [](const auto& f) { return f.name == "index.html"; });
  ASSERT_NE(index, files.end());
  // Searching backwards from position 0 can match only at the start, so this tests for a leftover
  // prefix.
  for (const auto& f : files) EXPECT_NE(f.name.rfind("dist/", 0), 0u) << f.name;

  auto handler = Handler();
  api::Request req;
  req.method = "GET";
  req.path = req.raw_path = "/";
  api::Response res;
  handler(req, res);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(res.body, index->data);
}

}  // namespace
}  // namespace velqor::webui
