// The message pages' routes over real HTTP against a server on 127.0.0.1 with a real
// app.db and signed requests.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "internal/api/server.h"
#include "internal/queue/endpoints.h"
#include "internal/store/store.h"
#include "testing/apitest/apitest.h"

namespace velqor::queue {
namespace {

namespace fs = std::filesystem;

// Runs the queue routes on a test server and follows one queued message with a ten-byte PDF
// through its JSON view and its download. Configure makes the "outside" folder, and AddRoutes
// wires the routes to the fixture's database and folders. The test first reads the file whole, in
// ranges and conditionally, then moves it away and expects the same routes to refuse it. That
// order matters, since the later checks rely on the path no longer leading to an allowed file.
class Endpoints : public apitest::RouteTest {
 protected:
  // A folder outside the export folders, for files that were moved away.
  void Configure() override { fs::create_directories(fx->dir / "outside"); }
  void AddRoutes(api::Server& s) override {
    // The nullptr is Pinned, so folders are not checked for replacement here.
    queue::AddRoutes(s.Features(), {fx->db, allowedDirs, fx->dir.string(), nullptr, fx->parts.DropFolder});
  }
};

TEST_F(Endpoints, PreviewAndFileDownload) {
  auto p = Number("Shop");
  std::string pdf = File(allowed / "inv 1.pdf", 0);
  { std::ofstream(pdf, std::ios::binary) << "0123456789"; }
  store::NewItem ni;
  ni.ProfileID = p.ID;
  ni.Recipient = "919876543210";
  ni.IdemKey = "file";
  ni.FilePath = pdf;
  ni.VoucherType = "nosuchtype";
  ni.CaptionRaw = "__TEMPLATE__[VoucherNo]S-1[CustomerName]Asha";
  auto item = fx->db->Enqueue(ctx(), Now(), ni)->item;
  auto v = Body(Do("GET", "/api/queue/item/" + item.ID))["item"];
  EXPECT_EQ(v["file_available"], true);
  EXPECT_EQ(v["file_name"], "inv 1.pdf");
  // The expected text comes from the same function, so this checks the wiring; the next line rules
  // out the fallback to the raw caption.
  EXPECT_EQ(v["message_preview"], preview(item));
  EXPECT_NE(v["message_preview"], ni.CaptionRaw);

  auto uri = "/api/queue/item/" + item.ID + "/file";
  auto whole = Do("GET", uri);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, "0123456789");
  EXPECT_EQ(whole->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(whole->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(whole->get_header_value("Content-Disposition"), "attachment; filename=\"inv 1.pdf\"");
  EXPECT_EQ(whole->get_header_value("Content-Length"), "10");
  std::string modified = whole->get_header_value("Last-Modified");
  auto h = Signed("GET", uri, "");
  h.emplace("Range", "bytes=2-4");
  auto part = client->Get(uri, h);
  EXPECT_EQ(part->status, 206);
  // Both ends of a range are included: offsets 2, 3 and 4.
  EXPECT_EQ(part->body, "234");
  EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 2-4/10");
  auto tail = Signed("GET", uri, "");
  tail.emplace("Range", "bytes=-3");
  EXPECT_EQ(client->Get(uri, tail)->body, "789");
  auto bad = Signed("GET", uri, "");
  // The last valid offset is 9, so a range from 10 has nothing to send.
  bad.emplace("Range", "bytes=10-");
  EXPECT_EQ(client->Get(uri, bad)->status, 416);
  auto cond = Signed("GET", uri, "");
  cond.emplace("If-Modified-Since", modified);
  EXPECT_EQ(client->Get(uri, cond)->status, 304);

  // Moved out of the allowed folders: not available, and not served.
  fs::rename(pdf, fx->dir / "outside" / "inv 1.pdf");
  std::error_code link_err;  // where links can be made, a link back out is not followed
  // The error is not tested: without the link the path is simply missing, and the answers below
  // are the same.
  fs::create_symlink(fx->dir / "outside" / "inv 1.pdf", pdf, link_err);
  EXPECT_EQ(Body(Do("GET", "/api/queue/item/" + item.ID))["item"]["file_available"], false);
  EXPECT_EQ(Do("GET", uri)->body, Err("file_not_found", "the file is no longer on this PC"));
  auto text = Enqueue(p.ID, "919876543211");
  EXPECT_EQ(Do("GET", "/api/queue/item/" + text.ID + "/file")->body, Err("not_found", "this message has no file"));
  EXPECT_EQ(Do("GET", "/api/queue/item/nope/file")->body, Err("not_found", "this message has no file"));
}

}  // namespace
}  // namespace velqor::queue
