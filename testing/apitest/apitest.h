// The API server as the route tests meet it: a whole server over a real app.db in a
// folder of its own, on a loopback port, with a settable clock and the support trace
// captured, and the routes of the packages under test added as the service adds them.
// The server's own tests (internal/api) use it with routes of their own; each
// feature's tests use it with the feature's routes.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/mutex.h"
#include "base/time.h"
#include "internal/api/listen.h"
#include "internal/api/server.h"
#include "internal/store/store.h"
#include "internal/wa/sessions.h"

namespace velqor::apitest {

// The secret the tests sign with (the signatures kept in the server's tests are made
// with it).
inline constexpr const char* kSecret = "test-secret-of-more-than-16-bytes";

// The support trace as lines "kind|ref|text".
class CaptureTrace : public api::TraceLog {
 public:
  void Info(std::string_view kind, std::string_view ref, std::string_view text) override;
  std::vector<std::string> Lines();

 private:
  base::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

// A WhatsApp session manager whose answers the test sets.
class FakeSessions : public wa::Sessions {
 public:
  base::Status Logout(const base::Context&, const std::string& id) override { return Call("logout", id); }
  // Each look takes the next pair of the script; the last one stays.
  std::pair<std::string, std::string> QR(const std::string&) override;
  base::Status Reconnect(const base::Context&, const std::string& id) override { return Call("reconnect", id); }
  base::Status Reset(const base::Context&, const std::string& id) override { return Call("reset", id); }
  base::Status StartPairing(const base::Context&, const std::string& id) override { return Call("pair", id); }
  wa::LinkCondition Condition(const std::string& id) override;

  // Records "what id" and answers with fail (success when it is empty).
  base::Status Call(const std::string& what, const std::string& id);
  std::vector<std::string> Calls();

  // A test sets the answers between its requests; the server's threads read them
  // under mu.
  base::Mutex mu;
  std::vector<std::string> calls;
  base::Error fail;
  std::vector<std::pair<std::string, std::string>> script;
  std::pair<std::string, std::string> current{"unlinked", ""};
  std::map<std::string, wa::LinkCondition> conditions;
};

// Signature headers of a request at the Unix time ts (a fresh nonce when none is given).
httplib::Headers SignedHeaders(const std::string& method, const std::string& uri, const std::string& body, int64_t ts,
                               std::string nonce = "", const std::string& secret = kSecret);
std::string NewNonce();

// A bare connection to a loopback port, for what a client library would not send
// (cut heads, endless bodies, pipelined requests) or would not wait for.
class RawConn {
 public:
  explicit RawConn(int port);
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  bool Connected() const;
  bool Send(std::string_view data);
  // What the server has sent by its first write that arrives ("" when it closed
  // without one).
  std::string ReadSome();
  // Everything the server sends until it closes; closed tells whether it did
  // (rather than the guard running out).
  std::string ReadToClose(bool& closed);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The server, its app.db and its listener. The folder is made at construction and
// removed at destruction, after everything that holds app.db let go of it (Windows
// removes no file that is still open).
class Harness {
 public:
  Harness();
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // A server of db, cfg and parts (with the harness's clock and trace), with the
  // routes added.
  std::shared_ptr<api::Server> NewServer();
  // server made anew by NewServer.
  void Build();
  // Listens on host and serves on a thread of its own.
  void Start(const std::string& host = "127.0.0.1", api::ListenOptions opts = {});
  // Stops serving; the server stays.
  void Stop();
  // The server, the listener and app.db given up (what else holds app.db must let go
  // of it too before the folder goes).
  void Release();
  // app.db closed and opened again, as the service finds it after a restart.
  void Reopen();

  int64_t Seconds() const { return clock_ns / 1000000000; }
  base::Time Now() const { return base::Time(std::chrono::nanoseconds(clock_ns.load())); }
  void Advance(std::chrono::nanoseconds d) { clock_ns += d.count(); }
  int Port() const { return http->Port(); }

  std::filesystem::path dir;
  std::shared_ptr<store::DB> db;
  api::Config cfg;
  api::Components parts;  // Now and Trace are replaced by the harness's own
  // The routes of the packages under test, added to each server Build makes.
  std::function<void(api::Server&)> routes;
  std::shared_ptr<CaptureTrace> trace = std::make_shared<CaptureTrace>();
  std::shared_ptr<api::Server> server;
  std::unique_ptr<api::HTTPServer> http;
  std::thread thread;
  // 2025-12-15T12:00:00Z.
  std::atomic<int64_t> clock_ns{int64_t(1765800000) * 1000000000};
};

// A route suite's fixture: a harness serving the suite's routes, a client of it, and
// the small pieces of app.db the route tests start from. The server's version is
// "2.0.0", its file limit 1000 bytes, and its clock a quarter second past
// 2025-12-15T12:00:00Z (stored times keep the fraction).
class RouteTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // A suite that holds app.db itself lets go of it first, then calls this.
  void TearDown() override;
  // The routes the suite covers, as the service adds them.
  virtual void AddRoutes(api::Server& s) = 0;
  // The suite's own settings and components, before the first Serve.
  virtual void Configure() {}

  // The server built and listening, with a client for it.
  void Serve();
  // The server built again after change has altered its settings or components.
  void Restart(const std::function<void()>& change = {});

  httplib::Headers Signed(const std::string& method, const std::string& uri, const std::string& body);
  // A signed request of any method.
  httplib::Result Do(const std::string& method, const std::string& uri, const std::string& body = "");
  // A dashboard session through the launch link; its cookie's value.
  std::string Login();
  static httplib::Headers Session(const std::string& token) { return {{"Cookie", "vq_session=" + token}}; }
  static nlohmann::json Body(const httplib::Result& r) { return nlohmann::json::parse(r->body); }
  // The JSON answer of a refusal.
  static std::string Err(const std::string& code, const std::string& msg);

  // A number, connected as phone when one is given.
  store::Profile Number(const std::string& label, const std::string& phone = "");
  // A file of size bytes at p; its path.
  static std::string File(const std::filesystem::path& p, size_t size);
  // A message of the dashboard for recipient, queued now.
  store::Item Enqueue(const std::string& profile, const std::string& recipient, const std::string& file = "");

  base::Context ctx() { return base::Context::Background(); }
  int64_t Seconds() const { return fx->Seconds(); }
  base::Time Now() const { return fx->Now(); }

  std::unique_ptr<Harness> fx;
  // The export folders attachments may come from: one that is there, one that is not.
  std::filesystem::path allowed;
  std::vector<std::string> allowedDirs;
  std::unique_ptr<httplib::Client> client;
};

}  // namespace velqor::apitest
