/*
 * Exercises the updater from its plain helpers up to a real detached installer start, against a
 * local HTTPS server, a fresh signing key, a temporary app.db and a clock the tests move by hand.
 * The first tests need no server; the fixture tests replace the start of the installer with a hook
 * that records the command and gives a chosen answer. Their usual path is to publish a release,
 * run Check, which stores what it found, and then Install, which fetches the manifest again,
 * downloads, records the pending version and starts. Outcomes are read back from the stored state,
 * so a service rebuilt on the same database carries on from there. Many messages are compared word
 * for word and must change here together with the updater.
 */
#include "internal/updater/updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "internal/platform/cmdline.h"
#include "internal/platform/folders.h"
#include "internal/platform/process.h"
#include "internal/store/store.h"
#include "internal/updater/endpoints.h"
#include "internal/updater/json_decode.h"
#include "testing/fakeupdate/fakeupdate.h"
#include "testing/storetest/storetest.h"
#include "testing/testenv/wait.h"

namespace velqor::updater {
namespace {

namespace fs = std::filesystem;
namespace fu = velqor::testing::fakeupdate;
using storetest::TempDir;

// Binary mode keeps line ends and zero bytes as they are on disk. A missing file reads as an empty
// string, so a comparison with expected content fails instead of throwing.
std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(Version, ParseAndCompare) {
  struct Case {
    std::string text;
    bool ok;
    Version v;
    std::string err;
  };
  // Numbers are read as decimals, so 01.002.99999 is 1.2.99999, and 99999 is the largest one
  // taken. White space around the text is ignored, but a capital V is not a prefix. The suffix is
  // cut before the numbers are split: "1.+4.2" is already down to "1." when it fails, and that is
  // what the message quotes.
  std::vector<Case> cases = {
      {"v1.4.2-beta+7", true, {1, 4, 2}, ""},
      {" 1.10.0 ", true, {1, 10, 0}, ""},
      {"01.002.99999", true, {1, 2, 99999}, ""},
      {"1.4", false, {}, "version \"1.4\" is not a.b.c"},
      {"1.4.100000", false, {}, "version \"1.4.100000\" is not a.b.c"},
      {"V1.4.2", false, {}, "version \"V1.4.2\" is not a.b.c"},
      {"1.4.2.0", false, {}, "version \"1.4.2.0\" is not a.b.c"},
      {"1.+4.2", false, {}, "version \"1.\" is not a.b.c"},
      {"1..2", false, {}, "version \"1..2\" is not a.b.c"},
      {"dev", false, {}, "version \"dev\" is not a.b.c"},
  };
  for (const auto& c : cases) {
    auto r = ParseVersion(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    // EXPECT_EQ lets the test go on after a mismatch, so r must be tested again before its value
    // or error is read.
    if (c.ok && r) {
      EXPECT_EQ(*r, c.v) << c.text;
    }
    if (!c.ok && !r) {
      EXPECT_EQ(r.error().What(), c.err) << c.text;
    }
  }
  // The numbers are compared as numbers: 10 is above 9 in the second place, while a text
  // comparison would put "1.10.0" before "1.9.9".
  EXPECT_TRUE(*Newer("1.10.0", "1.9.9"));
  EXPECT_FALSE(*Newer("1.4.2", "v1.4.2"));
  EXPECT_FALSE(*Newer("1.4.1", "1.4.2"));
  EXPECT_FALSE(Newer("x", "1.0.0").has_value());
}

TEST(Address, Rule) {
  const std::string full = "Give the full web address, starting with https://";
  const std::string https = "Updates must come from an https:// address.";
  struct Case {
    std::string url;
    bool allow;
    std::string want;
  };
  std::vector<Case> cases = {
      {"https://updates.example.com/updates/manifest.json", false, ""},
      {"HTTPS://updates.example.com/x", false, ""},
      {"http://127.0.0.1:8080/m.json", false, https},
      {"http://127.0.0.1:8080/m.json", true, ""},
      {"http://127.9.9.9/m.json", true, ""},
      {"http://[::1]:99/m.json", true, ""},
      {"http://localhost:8080/m.json", true, https},
      {"http://localhost:8080/m.json", false, https},
      {"http://10.0.0.1/m.json", true, https},
      {"ftp://updates.example.com/m.json", false, https},
      {"updates.example.com/m.json", false, full},
      {"", false, full},
      {"https://", false, full},
  };
  for (const auto& c : cases) {
    Options o;
    o.Current = "1.4.2";
    o.AllowInsecureLoopback = c.allow;
    // CheckURL answers from the options alone here, so the service is built without a database.
    EXPECT_EQ(Service::New(nullptr, {}, o)->CheckURL(c.url), c.want) << c.url << " allow=" << c.allow;
  }
}

// Windows has the Windows Installer in its system folder; other systems have none.
bool HasSystemInstaller() { return !platform::SystemProgram("msiexec.exe").empty(); }

TEST(Installer, CommandsAndQuoting) {
  // The ending is matched without regard to case: .EXE still means a program file that runs
  // itself.
  EXPECT_EQ(InstallerCommand("C:\\data\\updates\\velqor-1.5.0.EXE", "C:\\data\\updates\\install.log"),
            (Command{"C:\\data\\updates\\velqor-1.5.0.EXE",
                     {"setup", "install", "--tray=auto", "--log=C:\\data\\updates\\install.log"},
                     false}));
  // The command carries just the bare name msiexec.exe; the flag set to true is what tells the
  // start that it means the system's own program and not a downloaded file.
  EXPECT_EQ(
      InstallerCommand("/d/Velqor-1.5.0-x64.msi", "/d/install.log"),
      (Command{"msiexec.exe", {"/i", "/d/Velqor-1.5.0-x64.msi", "/qn", "/norestart", "/l*v", "/d/install.log"}, true}));
  // Where the Windows Installer exists this call would really start it, so the refusal is tried on
  // the other systems.
  if (!HasSystemInstaller()) {
    auto started = StartDetached(InstallerCommand("/d/Velqor-1.5.0-x64.msi", "/d/install.log"));
    ASSERT_FALSE(started);
    EXPECT_THAT(started.error().What(), ::testing::HasSubstr("not supported on this system"));
  }
  // The quotes go around the whole argument, "--log=" included, not around the path alone.
  EXPECT_EQ(WindowsCommandLine({"C:\\a b\\v.exe", {"--log=C:\\x y\\install.log"}, false}),
            "\"C:\\a b\\v.exe\" \"--log=C:\\x y\\install.log\"");
}

// The logged command line is the one the start builds, and Windows reads each
// argument back as it was.
TEST(Installer, TheLoggedCommandLineIsTheStartedOne) {
  struct {
    const char* arg;
    const char* quoted;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"C:\\Program Files\\x", "\"C:\\Program Files\\x\""},
      {"a\"b", "a\\\"b"},
      {"dir with space\\", "\"dir with space\\\\\""},
      {"a\\\"b c", "\"a\\\\\\\"b c\""},
      {"line\nbreak", "line\nbreak"},
      {"tab\there", "\"tab\there\""},
      {"C:\\dir\\", "C:\\dir\\"},
  };
  for (const auto& c : cases) {
    // The argument "next" shows whether the quoting before it ended where it should: an unescaped
    // closing quote would pull it into the argument under test.
    const std::string line = WindowsCommandLine({"C:\\v.exe", {c.arg, "next"}, false});
    EXPECT_EQ(line, std::string("C:\\v.exe ") + c.quoted + " next") << c.arg;
    EXPECT_EQ(platform::SplitCommandLine(line), (std::vector<std::string>{"C:\\v.exe", c.arg, "next"})) << c.arg;
  }
}

TEST(Records, JSONForms) {
  State s;
  s.Checked = "2026-01-02T03:04:05+05:30";
  s.Available = Manifest{"1.5.0", "https://u/x.exe", "ab", 3, "n", "r", ""};
  // The empty min_from is missing from the text, and so are the state's other empty members;
  // checked is written even when it is empty.
  EXPECT_EQ(
      StateJSON(s),
      "{\"checked\":\"2026-01-02T03:04:05+05:30\",\"available\":{\"version\":\"1.5.0\",\"url\":\"https://u/x.exe\","
      "\"sha256\":\"ab\",\"size\":3,\"notes\":\"n\",\"released\":\"r\"}}");
  EXPECT_EQ(decodeState(StateJSON(s)), s);
  EXPECT_EQ(StateJSON(State{}), "{\"checked\":\"\"}");
  // A fraction is not cut down to a whole number: 1.5 as the size makes the record unreadable.
  EXPECT_FALSE(decodeManifest("{\"size\":1.5}"));
  EXPECT_FALSE(decodeManifest("[1]"));
  EXPECT_EQ(decodeManifest("{\"VERSION\":\"1.0.0\",\"extra\":1}")->Version, "1.0.0");
}

// Members are destroyed in reverse order, so tmp_, declared first, outlives the server, the
// database and the service that use files in it.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto srv = fu::Server::Start(true);
    // A fatal failure in SetUp keeps gtest from running the test body, which would otherwise work
    // with an empty srv_.
    ASSERT_TRUE(srv) << srv.error().What();
    srv_ = std::move(*srv);
    pub_ = fu::Publisher::New();
    db_ = storetest::MustOpen(tmp_.File("app.db"));
    log_ = std::make_shared<base::CaptureSink>();
    // Rebuild reads srv_, pub_, db_ and log_, so they must be set before it. The clock may follow,
    // because the Now hook reads now_ at the moment of the call.
    Rebuild();
    now_ = base::FromLocal(2026, 3, 10, 10, 0, 0);
  }

  // The service at version current on the test server and clock, its launches
  // recorded, with the options a test changes from there.
  Options Opts(const std::string& current = "1.4.2") {
    Options o;
    o.Current = current;
    o.Dir = tmp_.File("updates");
    // The added line break stands for a key text read from a file; white space around the key has
    // to be ignored for the signatures to verify at all.
    o.PublisherKey = pub_.PublicKeyBase64() + "\n";
    o.HTTP.ca_file = srv_->CAFile();
    o.HTTP.proxy = "none";
    o.ManifestURL = srv_->URL("/updates/manifest.json");
    o.Now = [this] { return now_; };
    // The hook sits behind runInstaller, so the command recorded here is the one the updater
    // really built; just the process start is left out.
    o.Launch = [this](const Command& c) {
      launched_.push_back(c);
      return launch_result_;
    };
    return o;
  }
  // Starts again from Opts(), so a change made by an earlier Rebuild is gone unless it is made
  // again. The stored configuration and state stay, since the database is the same.
  void Rebuild(const std::function<void(Options&)>& change = {}) {
    Options o = Opts();
    if (change) change(o);
    svc_ = Service::New(db_, base::Logger(log_, base::Level::Debug), std::move(o));
  }

  // Publishes version v with an installer at path (relative to the manifest's folder
  // unless absolute).
  void PublishRelease(const std::string& version, const std::string& url, const std::string& installer,
                      const std::string& min_from = "", const std::string& serve_at = "/updates/velqor.exe") {
    // Nothing ties url to serve_at: the first is text in the manifest, the second is where the
    // bytes are served. With the defaults, "velqor.exe" resolves beside the manifest to
    // /updates/velqor.exe; a caller with another url must pass the matching serve_at.
    srv_->Set(serve_at, {200, installer, {}});
    // Checksum and size are taken from the bytes served, so the release passes the download checks
    // unless a test publishes something else.
    srv_->Publish("/updates/manifest.json",
                  fu::ManifestText(version, url, fu::SHA256Hex(installer), static_cast<int64_t>(installer.size()),
                                   "notes", "2026-03-01", min_from),
                  pub_);
  }

  // Forgets the last check, the available release and a pending installation, so that the next
  // tick behaves as in a service that has never checked.
  void saveStateEmpty() { svc_->saveState(ctx_, State{}); }

  // Success gives an empty text, so comparing with an expected message also fails when the call
  // wrongly succeeds.
  std::string Err(const base::Status& s) { return s ? "" : s.error().What(); }
  template <class T>
  std::string Err(const base::Result<T>& r) {
    return r ? "" : r.error().What();
  }

  TempDir tmp_;
  std::unique_ptr<fu::Server> srv_;
  fu::Publisher pub_;
  std::shared_ptr<store::DB> db_;
  std::shared_ptr<base::CaptureSink> log_;
  std::shared_ptr<Service> svc_;
  base::Time now_;
  // Grows with each start; a test that counts starts over several rounds clears it between them.
  std::vector<Command> launched_;
  // What the recorded start answers. A failure set here stands for an installer that could not be
  // started.
  base::Status launch_result_ = base::Ok();
  base::Context ctx_;
};

TEST_F(UpdaterTest, FetchVerifiesAndResolvesTheInstallerAddress) {
  std::string inst = "MZ installer bytes";
  srv_->Set("/updates/velqor.exe", {200, inst, {}});
  std::string manifest = fu::ManifestText("1.5.0", "velqor.exe", "", static_cast<int64_t>(inst.size()));
  // Capital hex digits match the digest too.
  std::string upper = fu::SHA256Hex(inst);
  // The cast to unsigned char matters because toupper is undefined for a negative char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  manifest = fu::ManifestText("1.5.0", "velqor.exe", upper, static_cast<int64_t>(inst.size()));
  srv_->Publish("/updates/manifest.json", manifest, pub_);
  auto m = svc_->Fetch(ctx_, svc_->options().ManifestURL);
  ASSERT_TRUE(m) << m.error().What();
  // The manifest said just "velqor.exe"; Fetch resolved it against the manifest's own address.
  EXPECT_EQ(m->URL, srv_->URL("/updates/velqor.exe"));
  EXPECT_EQ(m->Version, "1.5.0");
  std::string target = tmp_.File("out.exe");
  ASSERT_TRUE(svc_->download(ctx_, *m, target));
  EXPECT_EQ(ReadFile(target), inst);
  EXPECT_FALSE(fs::exists(target + ".part"));
  auto hits = srv_->Hits();
  // One request each for the manifest, its signature and the installer, in that order.
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].path, "/updates/manifest.json");
  EXPECT_EQ(hits[1].path, "/updates/manifest.json.sig");
  EXPECT_EQ(hits[0].user_agent, "Velqor/1.4.2");

  // One byte short of the published size: refused, nothing written.
  Manifest shorter = *m;
  // The file has 18 bytes and the manifest now claims 19, with the checksum left right, so the
  // size test alone has to refuse it. The message is the one for a wrong checksum.
  shorter.Size = static_cast<int64_t>(inst.size()) + 1;
  std::string t2 = tmp_.File("short.exe");
  EXPECT_EQ(Err(svc_->download(ctx_, shorter, t2)),
            "The downloaded installer does not match the published checksum. It was deleted and not run.");
  EXPECT_FALSE(fs::exists(t2));
  EXPECT_FALSE(fs::exists(t2 + ".part"));
}

TEST_F(UpdaterTest, FetchRefusals) {
  const std::string sha = std::string(64, 'a');
  struct Case {
    std::string name, manifest, sig;  // sig "" = properly signed
    std::string want;
  };
  const std::string unsigned_msg = "The update information is not signed by the publisher. It was not used.";
  // The first three cases fail at the signature, before the body is read. The suffix in 1.5.0-a"b
  // would be ignored by the version parser, so the text itself must be refused, as the version
  // also goes into the installer's file name. The size 209715201 is one byte over the installer
  // limit. Sixty-four letters g have the right length and fail later, as hex, with a message of
  // their own.
  std::vector<Case> cases = {
      {"signs other bytes", fu::ManifestText("1.5.0", "x.exe", sha, 10), pub_.Sign("other"), unsigned_msg},
      {"not base64", fu::ManifestText("1.5.0", "x.exe", sha, 10), "not base64!!", unsigned_msg},
      {"other key", fu::ManifestText("1.5.0", "x.exe", sha, 10),
       fu::Publisher::New().Sign(fu::ManifestText("1.5.0", "x.exe", sha, 10)), unsigned_msg},
      {"not json", "{version", "", "The update information is not valid."},
      {"size as text", "{\"version\":\"1.5.0\",\"size\":\"10\"}", "", "The update information is not valid."},
      {"no version", fu::ManifestText("1.5", "x.exe", sha, 10), "", "The update information has no valid version."},
      {"unsafe version text", fu::ManifestText("1.5.0-a\"b", "x.exe", sha, 10), "",
       "The update information has no valid version."},
      {"size 0", fu::ManifestText("1.5.0", "x.exe", sha, 0), "", "The update information has a bad checksum or size."},
      {"size too big", fu::ManifestText("1.5.0", "x.exe", sha, 209715201), "",
       "The update information has a bad checksum or size."},
      {"short sha", fu::ManifestText("1.5.0", "x.exe", "abc", 10), "",
       "The update information has a bad checksum or size."},
      {"sha not hex", fu::ManifestText("1.5.0", "x.exe", std::string(64, 'g'), 10), "",
       "The update information has a bad checksum."},
      {"no url", fu::ManifestText("1.5.0", "", sha, 10), "", "The update information has no download address."},
      {"http installer", fu::ManifestText("1.5.0", "http://127.0.0.1/x.exe", sha, 10), "",
       "The installer address is not https."},
  };
  for (const auto& c : cases) {
    srv_->Set("/updates/manifest.json", {200, c.manifest, {}});
    // Signing the manifest just as it is written takes the later cases past the signature, so that
    // each one fails by its own rule.
    srv_->Set("/updates/manifest.json.sig", {200, c.sig.empty() ? pub_.Sign(c.manifest) : c.sig, {}});
    EXPECT_EQ(Err(svc_->Fetch(ctx_, svc_->options().ManifestURL)), c.want) << c.name;
  }
  // A build without a key checks nothing.
  Options bad = Opts();
  bad.Dir = tmp_.File("u2");
  bad.PublisherKey = "not a key";
  auto nokey = Service::New(db_, {}, bad);
  // A key text that cannot be decoded does not stop the service from being built; it shows as
  // KeyLoaded false, and Fetch refuses.
  EXPECT_FALSE(nokey->Info(ctx_).KeyLoaded);
  EXPECT_EQ(Err(nokey->Fetch(ctx_, svc_->options().ManifestURL)),
            "This build has no update key, so updates cannot be checked.");
  // A signature file past its 4,096 bytes is not read on.
  srv_->Publish("/updates/manifest.json", fu::ManifestText("1.5.0", "x.exe", sha, 10), pub_);
  // With 4097 bytes the size limit answers before the signature is judged, so the message is about
  // the amount of data.
  srv_->Set("/updates/manifest.json.sig", {200, std::string(kSignatureLimit + 1, 'A'), {}});
  EXPECT_EQ(Err(svc_->Fetch(ctx_, svc_->options().ManifestURL)), "The update server sent more data than expected.");
  // No signature file at all.
  srv_->Set("/updates/manifest.json.sig", {404, "", {}});
  // The manifest is still there and well formed. The 404 belongs to the signature request, and
  // Fetch passes it on instead of using the manifest unsigned.
  EXPECT_EQ(Err(svc_->Fetch(ctx_, svc_->options().ManifestURL)), "The update server answered 404.");
}

TEST_F(UpdaterTest, BoundedFetchLimitsAndRedirects) {
  // The limit is inclusive: 65536 bytes are accepted and 65537 are refused.
  srv_->Set("/exact", {200, std::string(kManifestLimit, 'x'), {}});
  srv_->Set("/over", {200, std::string(kManifestLimit + 1, 'x'), {}});
  srv_->Set("/boom", {500, "oops", {}});
  EXPECT_EQ(svc_->get(ctx_, srv_->URL("/exact"), kManifestLimit)->size(), size_t(kManifestLimit));
  EXPECT_EQ(Err(svc_->get(ctx_, srv_->URL("/over"), kManifestLimit)),
            "The update server sent more data than expected.");
  EXPECT_EQ(Err(svc_->get(ctx_, srv_->URL("/boom"), kManifestLimit)), "The update server answered 500.");
  // r1 -> r2 -> ... -> r6 -> /exact: five redirects from /r2 are followed, six from /r1 are not.
  for (int i = 1; i <= 6; ++i) {
    srv_->Redirect("/r" + std::to_string(i), i == 6 ? "/small" : "/r" + std::to_string(i + 1));
  }
  srv_->Set("/small", {200, "ok", {}});
  EXPECT_EQ(*svc_->get(ctx_, srv_->URL("/r2"), 100), "ok");
  EXPECT_EQ(Err(svc_->get(ctx_, srv_->URL("/r1"), 100)), "Cannot reach the update server: too many redirects");
  // The first address is https, so the refusal can only come from the rule applied to the
  // redirect's target.
  srv_->Redirect("/to-http", "http://127.0.0.1:" + std::to_string(srv_->Port()) + "/small");
  EXPECT_EQ(Err(svc_->get(ctx_, srv_->URL("/to-http"), 100)),
            "Cannot reach the update server: the server redirected to an address that is not https");
  // Unreachable: the transport's cause without the client's prefix.
  auto refused = svc_->get(ctx_, "https://127.0.0.1:1/m.json", 100);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().What(), ::testing::StartsWith("Cannot reach the update server: "));
  EXPECT_THAT(refused.error().What(), ::testing::Not(::testing::HasSubstr("http: ")));
  // A context that ended gives the context's text.
  auto [ended, cancel] = base::WithCancel(ctx_);
  cancel();
  // The page exists and fits the limit, so the cancelled context is the one reason left to fail.
  EXPECT_EQ(Err(svc_->get(ended, srv_->URL("/small"), 100)), "Cannot reach the update server: context canceled");
}

TEST_F(UpdaterTest, PlainHTTPOnlyToLoopbackWhenAllowed) {
  auto plain = fu::Server::Start(false);
  ASSERT_TRUE(plain);
  (*plain)->Set("/m", {200, "hello", {}});
  EXPECT_EQ(Err(svc_->get(ctx_, (*plain)->URL("/m"), 100)), "Updates must come from an https:// address.");
  Rebuild([](Options& o) { o.AllowInsecureLoopback = true; });
  EXPECT_EQ(*svc_->get(ctx_, (*plain)->URL("/m"), 100), "hello");
  EXPECT_EQ(Err(svc_->get(ctx_, "http://localhost:" + std::to_string((*plain)->Port()) + "/m", 100)),
            "Updates must come from an https:// address.");
}

TEST_F(UpdaterTest, ConfigAndSave) {
  auto c = svc_->Config(ctx_);
  EXPECT_FALSE(c.AutoInstall);
  EXPECT_EQ(c.InstallTime, "03:00");
  // Both parts need exactly two digits, which rules out "3:00" and "12:3"; the hour ends at 23 and
  // the minute at 59.
  for (std::string bad : {"3:00", "24:00", "12:60", "", "ab:cd", "12:3"}) {
    EXPECT_EQ(Err(svc_->Save(ctx_, true, bad)), "Install time must look like 03:00") << bad;
  }
  // A refused time stores nothing: after all the bad values the setting still does not exist.
  EXPECT_FALSE(*db_->GetSetting(ctx_, "updates.config"));
  for (std::string good : {"00:00", "23:59"}) {
    ASSERT_TRUE(svc_->Save(ctx_, true, good));
    EXPECT_EQ(svc_->Config(ctx_).InstallTime, good);
  }
  // The first star opens the result of the query, the second the optional value, which is empty
  // for a setting that was never stored.
  EXPECT_EQ(**db_->GetSetting(ctx_, "updates.config"), "{\"auto_install\":true,\"install_time\":\"23:59\"}");
  ASSERT_TRUE(db_->SetSetting(ctx_, "updates.config", "not json"));
  // Unreadable stored text gives the defaults again instead of an error.
  EXPECT_EQ(svc_->Config(ctx_).InstallTime, "03:00");
}

TEST_F(UpdaterTest, CheckRecordsWhatItFound) {
  PublishRelease("1.5.0", "velqor.exe", "bytes");
  auto [info, err] = svc_->Check(ctx_);
  ASSERT_FALSE(err) << err.What();
  ASSERT_TRUE(info.State.Available);
  // The address is stored in its absolute form, although the manifest gave a relative one.
  EXPECT_EQ(info.State.Available->URL, srv_->URL("/updates/velqor.exe"));
  EXPECT_TRUE(info.HasNewer);
  EXPECT_TRUE(info.CanApply);
  EXPECT_TRUE(info.HasSource);
  EXPECT_TRUE(info.KeyLoaded);
  EXPECT_EQ(info.State.Checked, base::FormatRFC3339Local(now_));
  // A failing check keeps what was found and records why.
  srv_->Set("/updates/manifest.json", {500, "", {}});
  auto [info2, err2] = svc_->Check(ctx_);
  EXPECT_EQ(err2.What(), "The update server answered 500.");
  // The release found earlier survives a failed check, so a server that is down for a while does
  // not take the offer away.
  EXPECT_TRUE(info2.State.Available);
  EXPECT_EQ(info2.State.CheckErr, "The update server answered 500.");
  // The same version as the running one clears it, and the error too.
  PublishRelease("v1.4.2", "velqor.exe", "bytes");
  auto [info3, err3] = svc_->Check(ctx_);
  EXPECT_FALSE(err3);
  EXPECT_FALSE(info3.State.Available);
  EXPECT_EQ(info3.State.CheckErr, "");
  EXPECT_FALSE(info3.HasNewer);
  // Without an address.
  Rebuild([](Options& o) { o.ManifestURL = ""; });
  // The rebuilt service shares the database, so it is the missing address in its options that
  // makes this check fail.
  auto [info4, err4] = svc_->Check(ctx_);
  EXPECT_EQ(err4.What(), "This build has no update address, so it cannot look for updates.");
  EXPECT_FALSE(info4.HasSource);
}

TEST_F(UpdaterTest, InstallDownloadsRecordsAndStarts) {
  // Without a release recorded by a check, Install stops at once, although the options hold an
  // address.
  EXPECT_EQ(Err(svc_->Install(ctx_)), "There is no update to install. Check for updates first.");
  PublishRelease("1.5.0", srv_->URL("/updates/velqor.exe") + "?channel=stable", "program bytes", "",
                 "/updates/velqor.exe");
  // The address ends in .EXE before its query: a program file.
  srv_->Publish("/updates/manifest.json",
                fu::ManifestText("1.5.0", "/dl/Velqor.EXE?x=1", fu::SHA256Hex("program bytes"), 13), pub_);
  // The manifest's size of 13 is the length of "program bytes". The query is not part of the path
  // the server is asked to match.
  srv_->Set("/dl/Velqor.EXE", {200, "program bytes", {}});
  ASSERT_FALSE(svc_->Check(ctx_).second);
  auto first = svc_->Install(ctx_);
  ASSERT_TRUE(first) << Err(first);
  // The file name is built from the version, not from the Velqor.EXE in the address, and the path
  // is made absolute before the installer gets it.
  std::string target = (fs::absolute(tmp_.path()) / "updates" / "velqor-1.5.0.exe").string();
  EXPECT_EQ(ReadFile(target), "program bytes");
  std::string logPath = (fs::path(tmp_.File("updates")) / "install.log").string();
  ASSERT_EQ(launched_.size(), 1u);
  EXPECT_EQ(launched_[0], (Command{target, {"setup", "install", "--tray=auto", "--log=" + logPath}, false}));
  auto st = svc_->state(ctx_);
  EXPECT_EQ(st.Pending, "1.5.0");
  EXPECT_EQ(st.PendingAt, base::FormatRFC3339Local(now_));
  EXPECT_THAT(log_->Lines(), ::testing::Contains(::testing::HasSubstr("starting the update installer version=1.5.0")));
  // The pending version in the stored state blocks a second start, even though the first call has
  // long returned.
  EXPECT_EQ(Err(svc_->Install(ctx_)), "An update is already being installed.");

  // 30 minutes later nothing has changed; one more minute and the attempt is given up.
  now_ += std::chrono::minutes(30);
  EXPECT_EQ(svc_->Info(ctx_).State.Pending, "1.5.0");
  now_ += std::chrono::minutes(1);
  // No loop runs here, so it is the call to Info that settles the attempt: at exactly 30 minutes
  // it still waits, at 31 it gives up.
  auto gave_up = svc_->Info(ctx_).State;
  EXPECT_EQ(gave_up.Pending, "");
  EXPECT_EQ(gave_up.LastErr,
            "The update to 1.5.0 did not finish; version 1.4.2 is still installed. Details: " + logPath);
  // The release stays on offer, so the next Install needs no new check.
  EXPECT_TRUE(gave_up.Available);

  // Start again, then the service comes back at the new version (written with a "v").
  ASSERT_TRUE(svc_->Install(ctx_));
  // The restarted program is a second service on the same database. Its version v1.5.0 matches the
  // pending 1.5.0 as a version, not as text, while the success message shows it as it was given.
  auto restarted = Service::New(db_, {}, Opts("v1.5.0"));
  auto info = restarted->Info(ctx_);
  EXPECT_EQ(info.State.LastOK, "Updated to version v1.5.0.");
  EXPECT_EQ(info.State.LastErr, "");
  EXPECT_FALSE(info.State.Available);
  EXPECT_EQ(info.State.Pending, "");
}

TEST_F(UpdaterTest, InstallRefusalsAndStartFailure) {
  PublishRelease("1.5.0", "velqor.msi", "package", "", "/updates/velqor.msi");
  ASSERT_FALSE(svc_->Check(ctx_).second);
  // Whatever the address names, a package goes through the system installer.
  launch_result_ = base::Fail("boom");
  EXPECT_EQ(Err(svc_->Install(ctx_)), "Could not start the installer: boom");
  ASSERT_EQ(launched_.size(), 1u);
  std::string target = (fs::absolute(tmp_.path()) / "updates" / "Velqor-1.5.0-x64.msi").string();
  EXPECT_EQ(launched_[0].Program, "msiexec.exe");
  EXPECT_TRUE(launched_[0].SystemInstaller);
  // Args[0] is "/i", so the package path comes second.
  EXPECT_EQ(launched_[0].Args[1], target);
  auto st = svc_->state(ctx_);
  // A start that failed leaves nothing pending, so the next attempt need not wait for the 30
  // minutes to pass.
  EXPECT_EQ(st.Pending, "");
  EXPECT_EQ(st.LastErr, "Could not start the installer: boom");
  EXPECT_TRUE(st.Available);
  // The real launcher of a system without the Windows Installer says so.
  if (!HasSystemInstaller()) {
    // Without the hook runInstaller falls back to StartDetached, which has no msiexec to call on
    // these systems.
    Rebuild([](Options& o) { o.Launch = nullptr; });
    EXPECT_EQ(Err(svc_->Install(ctx_)),
              "Could not start the installer: the Windows Installer (msiexec.exe) is not supported on this system");
  }

  // The fresh manifest decides: a newer minimum, or nothing newer any more.
  PublishRelease("1.5.0", "velqor.msi", "package", "1.4.5", "/updates/velqor.msi");
  // 1.5.0 is newer than the running 1.4.2, but 1.4.2 lies below the minimum of 1.4.5. No check ran
  // after publishing, so Install must have read this from its own fetch.
  EXPECT_EQ(Err(svc_->Install(ctx_)), "This update needs version 1.4.5 first.");
  PublishRelease("1.4.2", "velqor.msi", "package", "", "/updates/velqor.msi");
  EXPECT_EQ(Err(svc_->Install(ctx_)), "Version 1.4.2 is already the latest.");
  srv_->Set("/updates/manifest.json.sig", {200, pub_.Sign("x"), {}});
  // A release that passed an earlier check is not enough; the signature is verified again at
  // installation.
  EXPECT_EQ(Err(svc_->Install(ctx_)), "The update information is not signed by the publisher. It was not used.");

  // "dev" cannot be read as a version, so there is nothing to compare a release with.
  auto dev = Service::New(db_, {}, Opts("dev"));
  EXPECT_EQ(Err(dev->Install(ctx_)), "This is a development build and cannot update itself.");
  EXPECT_FALSE(dev->Info(ctx_).CanApply);
}

TEST_F(UpdaterTest, LoopWindowAndBusyQueue) {
  PublishRelease("1.5.0", "velqor.exe", "program");
  ASSERT_TRUE(svc_->Save(ctx_, true, "03:00"));
  bool busy = false;
  // The hook holds a reference to the local busy, so changing it affects the next tick without
  // another Rebuild.
  Rebuild([&](Options& o) { o.Busy = [&](const base::Context&) { return busy; }; });
  struct Case {
    int hour, minute;
    bool installs;
  };
  // The window is two hours long with both ends included: for 03:00 it runs from minute 180 to
  // minute 300, so 2:59 and 5:01 are outside while 3:00 and 5:00 install.
  for (Case c : std::vector<Case>{{2, 59, false}, {5, 1, false}, {3, 0, true}, {5, 0, true}}) {
    launched_.clear();
    saveStateEmpty();
    now_ = base::FromLocal(2026, 3, 10, c.hour, c.minute, 0);
    svc_->tick(ctx_);  // never checked: checks first, then may install
    // The check does not depend on the window; a tick outside it still finds and stores the
    // release.
    EXPECT_TRUE(svc_->state(ctx_).Available) << c.hour << ":" << c.minute;
    EXPECT_EQ(launched_.size(), c.installs ? 1u : 0u) << c.hour << ":" << c.minute;
  }
  // A busy queue postpones the automatic path; the next pass while idle installs.
  saveStateEmpty();
  launched_.clear();
  now_ = base::FromLocal(2026, 3, 10, 3, 30, 0);
  busy = true;
  svc_->tick(ctx_);
  EXPECT_TRUE(launched_.empty());
  busy = false;
  // Leaves just the requests of the second tick to count. The busy tick has already made and
  // recorded its check at this same clock time.
  srv_->ClearHits();
  svc_->tick(ctx_);
  EXPECT_EQ(launched_.size(), 1u);
  // Checked minutes ago: no new check before the installation's own fetch.
  EXPECT_EQ(srv_->Hits().front().path, "/updates/manifest.json");
  // A new check in the tick would add a manifest and a signature request and make it five.
  EXPECT_EQ(srv_->Hits().size(), 3u);  // manifest, signature, installer

  // Past midnight the window does not wrap; without auto install nothing starts.
  ASSERT_TRUE(svc_->Save(ctx_, true, "23:00"));
  saveStateEmpty();
  launched_.clear();
  // Two hours from 23:00 would reach 01:00, so 00:30 would fall inside a window that wrapped.
  now_ = base::FromLocal(2026, 3, 11, 0, 30, 0);
  svc_->tick(ctx_);
  EXPECT_TRUE(launched_.empty());
  ASSERT_TRUE(svc_->Save(ctx_, false, "00:00"));
  // With the time set to 00:00, half past midnight is inside the window, so switching off auto
  // install is what holds the start back.
  svc_->tick(ctx_);
  EXPECT_TRUE(launched_.empty());

  // A failed automatic installation is recorded.
  ASSERT_TRUE(svc_->Save(ctx_, true, "00:00"));
  launch_result_ = base::Fail("no way");
  svc_->tick(ctx_);
  // tick returns nothing, so the stored error and the log are where a failed automatic
  // installation can be seen.
  EXPECT_EQ(svc_->state(ctx_).LastErr, "Could not start the installer: no way");
  EXPECT_THAT(log_->Lines(), ::testing::Contains(::testing::HasSubstr("automatic update failed")));
}

TEST_F(UpdaterTest, LoopTicksUntilTheContextEnds) {
  Rebuild([](Options& o) { o.Every = std::chrono::milliseconds(20); });
  PublishRelease("1.5.0", "velqor.exe", "program");
  auto [ctx, cancel] = base::WithCancel(ctx_);
  // Loop counts the end of its context as a normal finish and returns success. From here to the
  // join no ASSERT may leave the test, because destroying a thread that was not joined ends the
  // program.
  std::thread t([&] { EXPECT_TRUE(svc_->Loop(ctx)); });
  // Waits for the first recorded check for up to 500 times 5 ms, about two and a half seconds. It
  // reads with ctx_, which is not the context that gets cancelled.
  for (int i = 0; i < 500 && svc_->state(ctx_).Checked.empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The cancel must come before the join, or the loop would go on and the join would not return.
  cancel();
  t.join();
  EXPECT_FALSE(svc_->state(ctx_).Checked.empty());
}

// The installer is a real program (it records its arguments beside itself), signed,
// downloaded, checked and started detached as a release would be.
TEST_F(UpdaterTest, RealInstallerRunsDetached) {
  // The served installer is the content of a real program whose path the build supplies, so size,
  // checksum and signature are those of a file that can run.
  PublishRelease("1.5.0", "velqor.exe", ReadFile(VELQOR_UPDATER_PROBE));
  Rebuild([](Options& o) { o.Launch = nullptr; });  // the real detached start
  ASSERT_FALSE(svc_->Check(ctx_).second);
  ASSERT_TRUE(svc_->Install(ctx_)) << "start failed";
  fs::path out = fs::path(tmp_.File("updates")) / "args.txt";
  (void)testenv::WaitUntil([&] { return fs::exists(out); });
  // One argument on each line, in order, shows that the list reached the new process unchanged.
  EXPECT_EQ(ReadFile(out), "setup\ninstall\n--tray=auto\n--log=" + svc_->LogPath() + "\n");
}

#ifdef VELQOR_UPDATER_MSI
// A Windows Installer package goes through the system's msiexec, quietly and with its
// verbose log, and installs.
TEST_F(UpdaterTest, RealPackageInstallsThroughTheWindowsInstaller) {
  ASSERT_TRUE(HasSystemInstaller());
  // ProgramW6432 names the 64-bit program folder even in a 32-bit process, where ProgramFiles
  // would point to the other one.
  const char* pf = std::getenv("ProgramW6432");
  if (!pf) pf = std::getenv("ProgramFiles");
  ASSERT_NE(pf, nullptr);
  fs::path payload = fs::path(pf) / "VelqorUpdateProbe" / "payload.txt";
  // Removes the package again, waiting for msiexec to end.
  auto uninstall = [&](const std::string& msi) {
    platform::SpawnOptions o;
    o.Program = platform::SystemProgram("msiexec.exe");
    o.Args = {"/x", msi, "/qn", "/norestart"};
    auto pid = platform::Spawn(o);
    // This ASSERT leaves just the lambda; the test itself goes on after the call.
    ASSERT_TRUE(pid) << pid.error().What();
    // Up to 6000 rounds of 10 ms, about a minute, for the removal to end.
    for (int i = 0; i < 6000 && platform::Running(*pid); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  // A payload already in place would satisfy the later wait before this installation had done
  // anything.
  if (fs::exists(payload)) uninstall(VELQOR_UPDATER_MSI);  // left by an earlier run
  PublishRelease("1.5.0", "Velqor.msi?build=7", ReadFile(VELQOR_UPDATER_MSI), "", "/updates/Velqor.msi");
  Rebuild([](Options& o) { o.Launch = nullptr; });
  ASSERT_FALSE(svc_->Check(ctx_).second);
  ASSERT_TRUE(svc_->Install(ctx_)) << "start failed";
  std::string msi = (fs::path(tmp_.File("updates")) / "Velqor-1.5.0-x64.msi").string();
  EXPECT_TRUE(fs::exists(msi));
  // The package does not change the running version, so the attempt still counts as pending.
  EXPECT_EQ(svc_->state(ctx_).Pending, "1.5.0");
  (void)testenv::WaitUntil([&] { return fs::exists(payload); });
  ASSERT_TRUE(fs::exists(payload)) << "the package did not install";
  // The relative path needs the test to run in the folder that holds testdata.
  EXPECT_EQ(ReadFile(payload), ReadFile("testdata/payload.txt"));
  // The verbose log, where the updater's failure message points, ends with the
  // installation's outcome (in ANSI or UTF-16 text); the installer has then ended.
  const std::string done = "INSTALL. Return value 1";
  std::string done16;
  // Widens the ASCII text to little-endian UTF-16: each character is followed by a zero byte. The
  // braces build a string of two characters, so the zero is kept.
  for (char c : done) done16 += std::string{c, '\0'};
  auto finished = [&] {
    std::string log = ReadFile(svc_->LogPath());
    return log.find(done) != std::string::npos || log.find(done16) != std::string::npos;
  };
  (void)testenv::WaitUntil(finished);
  // The log's size is printed on failure; 0 means that the log is missing or empty.
  EXPECT_TRUE(finished()) << ReadFile(svc_->LogPath()).size();
  // Windows Installer runs one installation at a time, so the removal has to come after the wait
  // for the first one to finish.
  uninstall(msi);
  EXPECT_FALSE(fs::exists(payload));
}
#endif

TEST_F(UpdaterTest, Endpoints) {
  // A null service stands for a build without the updater; the endpoints answer it with 501.
  EXPECT_EQ(updatesStatus(nullptr, ctx_).status, 501);
  EXPECT_EQ(updatesCheck(nullptr, ctx_).body.dump(),
            "{\"code\":\"not_available\",\"message\":\"Updates are not available in this build\",\"success\":false}");
  auto put = putUpdatesConfig(svc_.get(), ctx_,
                              nlohmann::json::parse(R"({"Auto_Install":true,"install_time":"04:30","x":1})"));
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.body["updates"]["config"].dump(), "{\"auto_install\":true,\"install_time\":\"04:30\"}");
  EXPECT_EQ(put.body.begin().key(), "success");
  // An empty object is refused too: a missing install_time is not replaced by the stored or the
  // default time.
  for (std::string body : {"{}", R"({"auto_install":true,"install_time":"3:00"})"}) {
    auto r = putUpdatesConfig(svc_.get(), ctx_, nlohmann::json::parse(body));
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body["message"], "Install time must look like 03:00");
  }
  auto notjson = putUpdatesConfig(svc_.get(), ctx_, base::Fail("bad"));
  EXPECT_EQ(notjson.body["message"], "The request is not valid JSON");
  // A member of the wrong type is answered like a body that could not be parsed at all.
  EXPECT_EQ(putUpdatesConfig(svc_.get(), ctx_, nlohmann::json::parse(R"({"auto_install":"yes"})")).body["message"],
            "The request is not valid JSON");
  // None of the refused requests touched the configuration saved first.
  EXPECT_EQ(svc_->Config(ctx_).InstallTime, "04:30");

  auto inst = updatesInstall(svc_.get(), ctx_);
  EXPECT_EQ(inst.status, 409);
  EXPECT_EQ(inst.body["code"], "update_blocked");
  EXPECT_EQ(inst.body["message"], "There is no update to install. Check for updates first.");
  auto chk = updatesCheck(svc_.get(), ctx_);  // nothing published: 404
  // The fault lies with the update server, so the answer is 502, while an installation that may
  // not start gets 409.
  EXPECT_EQ(chk.status, 502);
  EXPECT_EQ(chk.body["code"], "update_check_failed");
  // The failed check stored its reason, so a later status request shows it without asking the
  // server again.
  EXPECT_EQ(updatesStatus(svc_.get(), ctx_).body["updates"]["state"]["check_error"], "The update server answered 404.");

  PublishRelease("1.5.0", "velqor.exe", "program");
  auto ok = updatesCheck(svc_.get(), ctx_);
  EXPECT_EQ(ok.status, 200);
  std::string keys;
  // Joining the keys as they are iterated tests their order as well as their presence; sorted by
  // name, can_apply would come before current.
  for (auto it = ok.body["updates"].begin(); it != ok.body["updates"].end(); ++it) keys += it.key() + ",";
  EXPECT_EQ(keys, "current,can_apply,has_source,config,state,has_newer,key_loaded,");
  auto started = updatesInstall(svc_.get(), ctx_);
  EXPECT_EQ(started.status, 200);
  // The answer to a successful start already carries the new pending version.
  EXPECT_EQ(started.body["updates"]["state"]["pending"], "1.5.0");
  EXPECT_EQ(updatesInstall(svc_.get(), ctx_).body["message"], "An update is already being installed.");
}

}  // namespace
}  // namespace velqor::updater
