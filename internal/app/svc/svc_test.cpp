#include "internal/app/svc/svc.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/rand.h"
#include "internal/platform/file.h"
#include "internal/platform/lock.h"
#include "internal/platform/registry.h"
#include "testing/testenv/testenv.h"

namespace velqor::app::svc {
namespace {

namespace fs = std::filesystem;

int Mode(const fs::path& p) { return static_cast<int>(fs::status(p).permissions() & fs::perms::mask); }

// Runs the service (fake transport, no drop folder, no registry) on the data folder
// until it listens, calls listening there and stops it; the run's error.
base::Error RunUntilListening(const fs::path& data, const std::function<void()>& listening) {
  Options o;
  o.dataDir = data.string();
  o.registry = "none";
  o.fake = true;
  o.noDrop = true;
  o.port = 0;
  Environment env;
  env.DevSecret = std::string(34, 'd');
  env.UpdateBase = "http://127.0.0.1:1";
  env.SupportBase = "http://127.0.0.1:1";
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  env.OnListening = [&, cancel = cancel](int) {
    listening();
    cancel();
  };
  return run(ctx, o, env);
}

// Customer data stays with the service's account: after a start-up in a folder that
// an older version left open to every local user, the data folder and its folders,
// app.db, its WAL files and the service log are private to it (0700 and 0600 on POSIX
// systems, a list of rights of their own on Windows).
TEST(Startup, DataIsKeptToTheServiceAccount) {
  const fs::path data = fs::temp_directory_path() / ("velqor-svc-" + base::HexEncode(base::SecureRandomBytes(6)));
  fs::create_directories(data / "logs");
  {
    std::ofstream(data / "probe").close();
    ASSERT_TRUE(platform::KeepPrivate(data / "probe"));
    auto kept = platform::IsPrivate(data / "probe");
    ASSERT_TRUE(kept) << kept.error().What();
    fs::remove(data / "probe");
    if (!*kept) {
      fs::remove_all(data);
      GTEST_SKIP() << "this system does not keep the access rights it is given (Wine)";
    }
  }
  std::ofstream(data / "app.db").close();  // an empty file is an empty database
  std::ofstream(data / "logs" / "service.log") << "{}\n";
  for (const auto& p : {data, data / "logs"}) fs::permissions(p, fs::perms(0755));
  for (const auto& p : {data / "app.db", data / "logs" / "service.log"}) fs::permissions(p, fs::perms(0644));

  std::map<std::string, std::string> kept;
  std::map<std::string, int> modes;
  base::Error err = RunUntilListening(data, [&] {
    for (const char* name : {"", "logs", "exports", "app.db", "app.db-wal", "app.db-shm", "logs/service.log"}) {
      const fs::path p = *name ? data / name : data;
      auto r = fs::exists(p) ? platform::IsPrivate(p) : base::Result<bool>(false);
      kept[name] = !fs::exists(p) ? "missing" : !r ? r.error().What() : *r ? "private" : "open";
      modes[name] = fs::exists(p) ? Mode(p) : -1;
    }
  });
  EXPECT_FALSE(err) << err.What();
  const std::map<std::string, std::string> want = {
      {"", "private"},           {"logs", "private"},       {"exports", "private"},         {"app.db", "private"},
      {"app.db-wal", "private"}, {"app.db-shm", "private"}, {"logs/service.log", "private"}};
  EXPECT_EQ(kept, want);
#ifndef _WIN32
  // On POSIX systems exactly the owner's bits.
  const std::map<std::string, int> want_modes = {
      {"", 0700},           {"logs", 0700},       {"exports", 0700},         {"app.db", 0600},
      {"app.db-wal", 0600}, {"app.db-shm", 0600}, {"logs/service.log", 0600}};
  EXPECT_EQ(modes, want_modes);
#endif
  fs::remove_all(data);
}

// What a stop of the service left in the campaigns folder, in the middle of an
// upload or of a campaign start, and the attachments of a support message it was
// receiving, are gone once it runs again; whole uploads stay.
TEST(Startup, StoppedUploadsAndStartsAreCleanedUp) {
  const fs::path data = fs::temp_directory_path() / ("velqor-svc-" + base::HexEncode(base::SecureRandomBytes(6)));
  const fs::path campaigns = data / "campaigns";
  const std::string partial = "upload-01KCK0000000000000000000AA.part";
  const std::string whole = "upload-01KCK0000000000000000000BB";
  const std::string unstarted = "01KCK0000000000000000000CC";
  for (const auto& name : {partial, whole, unstarted}) {
    fs::create_directories(campaigns / name);
    std::ofstream(campaigns / name / "offer.pdf") << "%PDF";
  }
  const fs::path spill = data / "support-uploads";
  fs::create_directories(spill);
  std::ofstream(spill / "upload-0123456789abcdef.part") << std::string(1 << 20, 'z');

  std::vector<std::string> left;
  bool spill_left = true;
  base::Error err = RunUntilListening(data, [&] {
    for (const auto& e : fs::directory_iterator(campaigns)) left.push_back(e.path().filename().string());
    spill_left = !fs::is_empty(spill);
  });
  EXPECT_FALSE(err) << err.What();
  EXPECT_EQ(left, std::vector<std::string>{whole});
  EXPECT_FALSE(spill_left);
  fs::remove_all(data);
}

// One service per data folder: a second start on the folder of a running one is
// refused with a sentence naming the running one, before it opens app.db or touches
// the registry's Port, so the first one stays findable after the second has gone.
TEST(Startup, ASecondServiceOnTheSameDataFolderIsRefused) {
  const fs::path data = fs::temp_directory_path() / ("velqor-svc-" + base::HexEncode(base::SecureRandomBytes(6)));
  Options o;
  o.dataDir = data.string();
  o.registry = "HKCU\\Software\\VelqorLockTest";
  o.fake = true;
  o.noDrop = true;
  o.port = 0;
  Environment env;
  env.Reg = platform::Registry(data.parent_path() / (data.filename().string() + "-registry"));
  env.Console = [](const std::string&) {};  // as `velqor service` run by hand
  env.UpdateBase = "http://127.0.0.1:1";
  env.SupportBase = "http://127.0.0.1:1";
  auto port = [&]() -> int64_t {
    auto v = env.Reg.GetInteger(platform::Hive::CurrentUser, "Software\\VelqorLockTest", "Port");
    return v ? static_cast<int64_t>(*v) : -1;
  };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error second;
  int64_t port_before = -2, port_after = -2;
  env.OnListening = [&, cancel = cancel](int p) {
    port_before = port();
    EXPECT_EQ(port_before, p);
    Environment other = env;
    auto [ctx2, stop2] = base::WithCancel(base::Context::Background());
    other.OnListening = [stop2 = stop2](int) {
      ADD_FAILURE() << "the second service listens";
      stop2();
    };
    second = run(ctx2, o, other);
    port_after = port();
    cancel();
  };
  base::Error err = run(ctx, o, env);
  EXPECT_FALSE(err) << err.What();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second.Is(platform::ErrLocked));
  const std::string pid = std::to_string(testenv::Pid());
  EXPECT_TRUE(second.What().starts_with("another Velqor service (process " + pid + ", ")) << second.What();
  EXPECT_NE(second.What().find(", started in a console at "), std::string::npos) << second.What();
  EXPECT_NE(second.What().find(") is using the data folder " + data.string() + ": stop it first"), std::string::npos)
      << second.What();
  EXPECT_EQ(port_after, port_before);
  // Once the first has stopped, the folder is free again.
  EXPECT_EQ(port(), -1);
  auto [ctx3, cancel3] = base::WithCancel(base::Context::Background());
  env.OnListening = [cancel3 = cancel3](int) { cancel3(); };
  err = run(ctx3, o, env);
  EXPECT_FALSE(err) << err.What();
  fs::remove_all(data);
  fs::remove_all(data.parent_path() / (data.filename().string() + "-registry"));
}

// A bad WhatsApp value ends the start-up, and the installed service's log says why
// with the value's name (under the service manager nobody sees the returned error):
// one line at each failed start, none from a start refused before the log was open.
TEST(Startup, AFailedStartSaysWhyInTheServiceLog) {
  const fs::path data = fs::temp_directory_path() / ("velqor-svc-" + base::HexEncode(base::SecureRandomBytes(6)));
  const fs::path reg_root = data.parent_path() / (data.filename().string() + "-registry");
  Options o;
  o.dataDir = data.string();
  o.registry = "HKCU\\Software\\VelqorStartTest";
  o.noDrop = true;
  o.port = 0;
  Environment env;
  env.Reg = platform::Registry(reg_root);
  env.UpdateBase = "http://127.0.0.1:1";
  env.SupportBase = "http://127.0.0.1:1";
  env.OnListening = [](int) { ADD_FAILURE() << "the service listens with a bad WhatsApp value"; };
  const std::string key = "Software\\VelqorStartTest\\WhatsApp";
  ASSERT_TRUE(env.Reg.CreateKey(platform::Hive::CurrentUser, key));
  ASSERT_TRUE(env.Reg.SetString(platform::Hive::CurrentUser, key, "CertRootKey", "not hex"));
  auto lines = [&] {
    std::vector<nlohmann::json> out;
    std::ifstream in(data / "logs" / "service.log");
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.value("message", "") == "the service could not start") out.push_back(j);
    }
    return out;
  };
  for (size_t start = 1; start <= 2; ++start) {
    base::Error err = run(base::Context::Background(), o, env);
    ASSERT_TRUE(err);
    EXPECT_NE(err.What().find("CertRootKey"), std::string::npos) << err.What();
    auto logged = lines();
    ASSERT_EQ(logged.size(), start);
    EXPECT_EQ(logged.back().value("level", ""), "error") << logged.back().dump();
    EXPECT_EQ(logged.back().value("error", ""), err.What()) << logged.back().dump();
  }
  // Refused before the log opens (another service holds the folder): nothing added.
  {
    auto held = platform::ExclusiveLock::Acquire(data / kDataLockFile, "another service");
    ASSERT_TRUE(held) << held.error().What();
    base::Error err = run(base::Context::Background(), o, env);
    EXPECT_TRUE(err.Is(platform::ErrLocked)) << err.What();
  }
  EXPECT_EQ(lines().size(), 2u);
  (void)env.Reg.DeleteKey(platform::Hive::CurrentUser, "Software");
  fs::remove_all(data);
  fs::remove_all(reg_root);
}

}  // namespace
}  // namespace velqor::app::svc
