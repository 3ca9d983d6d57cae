// The parts of this layer that behave the same on every system.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <random>

#include "base/pathtext.h"
#include "internal/platform/cmdline.h"
#include "internal/platform/file.h"
#include "internal/platform/mime.h"
#include "internal/platform/net.h"
#include "internal/platform/paths.h"
#include "internal/platform/process.h"

namespace velqor::platform {
namespace {

// Windows compares names without regard to letter case.
#ifdef _WIN32
constexpr bool kCaseBlind = true;
#else
constexpr bool kCaseBlind = false;
#endif

// A connected loopback pair: waiting, the two ends' addresses and ending sending.
TEST(Sockets, WaitAddressAndShutdown) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket client(io), server(io);
  client.connect(listener.local_endpoint());
  listener.accept(server);
  auto handle = static_cast<intptr_t>(server.native_handle());

  EXPECT_EQ(WaitSocket(handle, false, std::chrono::milliseconds(20)), 0);  // nothing sent yet
  EXPECT_EQ(WaitSocket(handle, true, std::chrono::milliseconds(1000)), 1);
  asio::write(client, asio::buffer("x", 1));
  EXPECT_EQ(WaitSocket(handle, false, std::chrono::milliseconds(5000)), 1);

  auto peer = SocketAddress(handle, false);
  EXPECT_EQ(peer.ip, "127.0.0.1");
  EXPECT_EQ(peer.port, client.local_endpoint().port());
  auto local = SocketAddress(handle, true);
  EXPECT_EQ(local.ip, "127.0.0.1");
  EXPECT_EQ(local.port, listener.local_endpoint().port());

  // Once this end stops sending, the peer reads to its end.
  ShutdownSocket(handle, false);
  char buf[4];
  boost::system::error_code ec;
  client.read_some(asio::buffer(buf), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST(CommandLine, SplitsLikeWindows) {
  struct Case {
    std::string line;
    std::vector<std::string> want;
  } cases[] = {
      {"C:\\Velqor\\app\\velqor.exe service", {"C:\\Velqor\\app\\velqor.exe", "service"}},
      {"\"C:\\Program Files\\Velqor\\velqor.exe\" service", {"C:\\Program Files\\Velqor\\velqor.exe", "service"}},
      {"a\\\\\"b c\" d", {"a\\b c", "d"}},
      {"say \\\"hi\\\"", {"say", "\"hi\""}},
      {"  spaced   out  ", {"spaced", "out"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.want) << c.line;
}

// The elements below a folder, read lexically: nothing for the folder itself, a path
// beside it or one that climbs out of it.
TEST(Paths, ElementsBelowAFolder) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / "velqor-below";
  struct Case {
    fs::path path;
    std::vector<std::string> want;  // empty: nothing
  } cases[] = {
      {root / "exports" / "INV.pdf", {"exports", "INV.pdf"}},
      {root / "a" / "." / "b" / ".." / "c.pdf", {"a", "c.pdf"}},
      {root / "INV.pdf", {"INV.pdf"}},
      {root, {}},
      {root / "..", {}},
      {root / ".." / "velqor-below-x" / "a.pdf", {}},
      {root.parent_path() / "velqor-belowx" / "a.pdf", {}},
      {root / "x" / ".." / ".." / "a.pdf", {}},
  };
  for (const auto& c : cases) {
    auto got = ElementsBelow(root, c.path);
    std::vector<std::string> els;
    if (got) {
      for (const auto& e : *got) els.push_back(base::PathText(e));
    }
    EXPECT_EQ(els, c.want) << c.path.string();
  }
}

// A file below its folder opens, by a Hindi or Tamil name too, and is what was
// written there; one outside it is refused as outside.
TEST(File, OpenBeneathOpensFilesBelowTheFolderOnly) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("velqor-beneath-" + std::to_string(std::random_device{}()));
  const fs::path folder = root / base::U8Path("\xE0\xA4\xA1\xE0\xA5\x87\xE0\xA4\x9F\xE0\xA4\xBE") / "exports";
  fs::create_directories(folder / "sub");
  const fs::path inside = folder / "sub" / base::U8Path("\xE0\xA4\xAC\xE0\xA4\xBF\xE0\xA4\xB2.pdf");
  std::ofstream(inside, std::ios::binary) << "%PDF";
  std::ofstream(root / "outside.pdf", std::ios::binary) << "other";
  auto f = File::OpenBeneath(folder, base::U8Path(base::PathText(inside)));
  ASSERT_TRUE(f) << f.error().What();
  char buf[8];
  EXPECT_EQ(*f->ReadAt(buf, sizeof buf, 0), 4u);
  EXPECT_EQ(std::string_view(buf, 4), "%PDF");
  EXPECT_TRUE(f->Stat()->Regular);
  for (const fs::path& p : {root / "outside.pdf", folder / ".." / ".." / "outside.pdf", fs::path(folder)}) {
    auto r = File::OpenBeneath(folder, p);
    ASSERT_FALSE(r) << p.string();
    EXPECT_TRUE(r.error().Is(ErrNotBeneath)) << r.error().What();
  }
  auto missing = File::OpenBeneath(folder, folder / "sub" / "missing.pdf");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().Is(ErrNotBeneath)) << missing.error().What();
  f = base::Fail(base::Error("closed"));
  std::error_code ec;
  fs::remove_all(root, ec);
}

// A pinned folder is the one first found at its path: the same folder by another
// path or after a rename elsewhere keeps its identity, another folder put in its
// place (here by a Hindi name) has another, and opening below the path then fails as
// replaced. A folder missing when first asked for is pinned once it is there.
TEST(File, APinnedFolderIsTheOneFirstFoundAtItsPath) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("velqor-pinned-" + std::to_string(std::random_device{}()));
  const fs::path folder = root / base::U8Path("\xE0\xA4\xA1\xE0\xA5\x87\xE0\xA4\x9F\xE0\xA4\xBE");
  fs::create_directories(folder);
  std::ofstream(folder / "inv.pdf", std::ios::binary) << "first";
  PinnedFolders pins;
  pins.Pin({folder, root / "later"});
  auto pin = pins.Of(folder);
  ASSERT_TRUE(pin);
  EXPECT_EQ(*IdentifyFolder(folder / "."), *pin);
  EXPECT_FALSE(IdentifyFolder(folder / "inv.pdf"));
  EXPECT_FALSE(IdentifyFolder(root / "later"));
  EXPECT_TRUE(File::OpenBeneath(folder, folder / "inv.pdf", pin));

  fs::rename(folder, root / "moved");
  EXPECT_EQ(*IdentifyFolder(root / "moved"), *pin);
  fs::create_directories(folder);
  std::ofstream(folder / "inv.pdf", std::ios::binary) << "other";
  EXPECT_NE(*IdentifyFolder(folder), *pin);
  EXPECT_EQ(pins.Of(folder), pin);  // still the first one
  auto r = File::OpenBeneath(folder, folder / "inv.pdf", pins.Of(folder));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrFolderReplaced)) << r.error().What();
  EXPECT_TRUE(File::OpenBeneath(folder, folder / "inv.pdf"));  // unpinned: opened

  EXPECT_FALSE(pins.Of(root / "later"));
  fs::create_directories(root / "later");
  auto later = pins.Of(root / "later");
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, *IdentifyFolder(root / "later"));
  std::error_code ec;
  fs::remove_all(root, ec);
}

// The program's arguments come as UTF-8 text, the program's own name first.
TEST(ProgramArgs, AreTheCommandLineInUTF8) {
  char prog[] = "velqor";
  char arg[] = "service";
  char* argv[] = {prog, arg, nullptr};
  auto args = ProgramArgs(2, argv);
  ASSERT_FALSE(args.empty());
  for (const auto& a : args) EXPECT_EQ(a.find('\0'), std::string::npos);
#ifndef _WIN32
  EXPECT_EQ(args, (std::vector<std::string>{"velqor", "service"}));
#endif
}

TEST(MimeTable, ReadsTypesByExtensionWithoutCaseOrComments) {
  auto path =
      std::filesystem::temp_directory_path() / ("mime-test-" + std::to_string(std::random_device{}()) + ".types");
  {
    std::ofstream out(path);
    out << "# a comment line naming text/html html\n"
           "application/x-tar\t\t\ttar\n"
           "image/svg+xml svg svgz # trailing comment\n"
           "text/old  odd\n"
           "text/new  odd\n"
           "application/empty\n";
  }
  struct Case {
    std::string ext, want;
  } cases[] = {
      {".tar", "application/x-tar"},
      {".TAR", "application/x-tar"},
      {".svgz", "image/svg+xml"},
      {".odd", "text/new"},
      {".html", ""},
      {"tar", ""},
      {".", ""},
      {"", ""},
      {".empty", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MimeTypeFromTable(path, c.ext), c.want) << c.ext;
  EXPECT_EQ(MimeTypeFromTable(path.string() + ".missing", ".tar"), "");
  std::filesystem::remove(path);
}

TEST(Paths, WithinComparesWholeElements) {
  struct Case {
    const char* path;
    const char* folder;
    bool want;
  } cases[] = {
      {"/data/in/a.pdf", "/data/in", true},
      {"/data/in", "/data/in", true},
      {"/data/in/sub/a.pdf", "/data/in/", true},
      {"/data/inbox/a.pdf", "/data/in", false},  // a name that merely starts alike
      {"/data/a.pdf", "/data/in", false},
      {"/data", "/data/in", false},
      {"/etc/passwd", "/", true},
      {"/data/in/a.pdf", "", false},
      {"/Data/In/a.pdf", "/data/in", kCaseBlind},
  };
  for (const auto& c : cases) EXPECT_EQ(Within(c.path, c.folder), c.want) << c.path << " in " << c.folder;
  // Names outside the system's code page compare by their text as well.
  const std::string data = "/\xE0\xA4\xA1\xE0\xA5\x87\xE0\xA4\x9F\xE0\xA4\xBE";  // "/डेटा"
  EXPECT_TRUE(Within(base::U8Path(data + "/\xE0\xA4\xAC\xE0\xA4\xBF\xE0\xA4\xB2.pdf"), base::U8Path(data)));
  EXPECT_FALSE(Within(base::U8Path(data + "x/a.pdf"), base::U8Path(data)));
  EXPECT_EQ(RootedPathIsAbsolute(), !kCaseBlind);  // both only on Windows
}

}  // namespace
}  // namespace velqor::platform
