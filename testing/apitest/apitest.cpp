/*
 * Runs the API server over a real socket and a temporary database, and gives tests signed
 * requests, scripted sessions, captured trace lines and a raw connection. Harness owns the folder,
 * store, server and serving thread: Build has to come before Start, and Release takes everything
 * down. RouteTest sits on top, with Serve building, starting and connecting a client, and Restart
 * doing so again over the same folder.
 */
#include "testing/apitest/apitest.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fstream>

#include "base/rand.h"
#include "internal/api/sign.h"
#include "testing/testenv/wait.h"

namespace velqor::apitest {

namespace fs = std::filesystem;

void CaptureTrace::Info(std::string_view kind, std::string_view ref, std::string_view text) {
  base::MutexLock lock(mu_);
  lines_.push_back(std::string(kind) + "|" + std::string(ref) + "|" + std::string(text));
}

std::vector<std::string> CaptureTrace::Lines() {
  base::MutexLock lock(mu_);
  return lines_;
}

std::pair<std::string, std::string> FakeSessions::QR(const std::string&) {
  base::MutexLock g(mu);
  // Each call moves one step through the script and the last step then repeats: a script of A, B
  // answers A, B, B.
  if (script.empty()) return current;
  current = script.front();
  script.erase(script.begin());
  return current;
}

wa::LinkCondition FakeSessions::Condition(const std::string& id) {
  base::MutexLock g(mu);
  auto it = conditions.find(id);
  return it == conditions.end() ? wa::LinkCondition{} : it->second;
}

base::Status FakeSessions::Call(const std::string& what, const std::string& id) {
  base::MutexLock g(mu);
  // Recorded before the failure check, so calls that are told to fail show up in Calls too.
  calls.push_back(what + " " + id);
  if (fail) return base::Fail(fail);
  return base::Ok();
}

std::vector<std::string> FakeSessions::Calls() {
  base::MutexLock g(mu);
  return calls;
}

std::string NewNonce() { return base::HexEncode(base::SecureRandomBytes(16)); }

// The signature covers the method, uri, timestamp text, nonce and body, so the request must be
// sent with exactly these. Passing a nonce lets a test choose or repeat one; an empty one is
// replaced by a fresh one.
httplib::Headers SignedHeaders(const std::string& method, const std::string& uri, const std::string& body, int64_t ts,
                               std::string nonce, const std::string& secret) {
  if (nonce.empty()) nonce = NewNonce();
  std::string t = std::to_string(ts);
  return {
      {"X-VQ-Timestamp", t}, {"X-VQ-Nonce", nonce}, {"X-VQ-Signature", api::Sign(secret, method, uri, t, nonce, body)}};
}

struct RawConn::Impl {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket sock{io};
  bool connected = false;

  // Runs the reads started until they end, or cancels them once the guard against a
  // hung test (far past every server time limit) runs out.
  void Run() {
    // An io_context that has run out of work stays stopped; without the restart a second read on
    // the connection would return at once with nothing.
    io.restart();
    io.run_for(testenv::kWait);
    if (!io.stopped()) {  // the guard ran out: end the read before its buffers go
      sock.cancel();
      io.run();
    }
  }
};

// A refused connection does not throw; it only leaves Connected() false.
RawConn::RawConn(int port) : impl_(std::make_unique<Impl>()) {
  boost::system::error_code ec;
  impl_->sock.connect({boost::asio::ip::address_v4::loopback(), static_cast<uint16_t>(port)}, ec);
  impl_->connected = !ec;
}

RawConn::~RawConn() = default;

bool RawConn::Connected() const { return impl_->connected; }

bool RawConn::Send(std::string_view data) {
  boost::system::error_code ec;
  return boost::asio::write(impl_->sock, boost::asio::buffer(data.data(), data.size()), ec) == data.size() && !ec;
}

// Returns what one read delivers, at most 4096 bytes, which may be just part of a response. The
// result is empty on a close, an error or a timeout.
std::string RawConn::ReadSome() {
  std::string in;
  char buf[4096];
  impl_->sock.async_read_some(boost::asio::buffer(buf),
                              [&](const boost::system::error_code&, size_t n) { in.append(buf, n); });
  impl_->Run();
  return in;
}

std::string RawConn::ReadToClose(bool& closed) {
  std::string in;
  char buf[4096];
  closed = false;
  // A std::function, because the handler has to name it to start the next read. The references it
  // captures hold since Run finishes within this frame.
  std::function<void()> next = [&] {
    impl_->sock.async_read_some(boost::asio::buffer(buf), [&](const boost::system::error_code& ec, size_t n) {
      in.append(buf, n);
      // Only an orderly close by the peer sets closed; a reset or a cancelled read ends the loop
      // with it still false, and the bytes read so far are returned.
      if (ec == boost::asio::error::eof) {
        closed = true;
      } else if (!ec) {
        next();
      }
    });
  };
  next();
  impl_->Run();
  return in;
}

Harness::Harness() : dir(fs::temp_directory_path() / ("velqor-api-" + NewNonce())) {
  fs::create_directories(dir);
  auto opened = store::Open(base::Context::Background(), (dir / "app.db").string());
  EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().What());
  if (opened) db = *opened;
}

Harness::~Harness() {
  // The store has to let go of its database file before the folder is removed.
  Release();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

std::shared_ptr<api::Server> Harness::NewServer() {
  // Works on a copy, so parts stays as the test set it and can serve for the next server. Now and
  // Trace are overwritten in the copy; the clock is read through the harness at each call.
  api::Components p = parts;
  p.Now = [this] { return Now(); };
  p.Trace = trace;
  auto made = api::Server::New(db, kSecret, cfg, std::move(p));
  EXPECT_TRUE(made.has_value()) << made.error().What();
  if (!made) return nullptr;
  if (routes) routes(**made);
  return *made;
}

// Returns nothing because ASSERT macros need a void function; NewServer, which returns a value,
// uses EXPECT and a null pointer instead.
void Harness::Build() {
  server = NewServer();
  ASSERT_NE(server, nullptr);
}

void Harness::Start(const std::string& host, api::ListenOptions opts) {
  // Port 0 lets the system pick a free port, so tests can run side by side.
  auto listening = api::HTTPServer::Listen(host, 0, server->Handler(), opts);
  ASSERT_TRUE(listening.has_value()) << listening.error().What();
  http = std::move(*listening);
  thread = std::thread([this] { (void)http->Serve(); });
}

void Harness::Stop() {
  // Shutdown comes before the join, as the thread stays inside Serve until then. The checks let
  // this run when Start was never called.
  if (http) http->Shutdown();
  if (thread.joinable()) thread.join();
}

// Goes from user to used: the serving thread, the listener holding the server's handler, the
// server, then the store.
void Harness::Release() {
  Stop();
  http.reset();
  server.reset();
  db.reset();
}

// The current server was given the old store, so a new one has to be built afterwards.
void Harness::Reopen() {
  ASSERT_TRUE(db->Close());
  auto opened = store::Open(base::Context::Background(), (dir / "app.db").string());
  ASSERT_TRUE(opened.has_value()) << opened.error().What();
  db = *opened;
}

void RouteTest::SetUp() {
  fx = std::make_unique<Harness>();
  fx->cfg.Version = "2.0.0";
  fx->cfg.MaxFileBytes = 1000;
  fx->Advance(std::chrono::milliseconds(250));
  // Runs after the defaults and before the server is built, so a derived test can override them.
  Configure();
  Serve();
}

void RouteTest::TearDown() {
  client.reset();
  fx.reset();
}

void RouteTest::Serve() {
  // Done on the first call only, so a restart keeps the folder and its files. The second entry is
  // never created here, which gives tests a listed folder that does not exist.
  if (allowed.empty()) {
    allowed = fx->dir / "exports";
    fs::create_directories(allowed);
    allowedDirs = {allowed.string(), (fx->dir / "missing-folder").string()};
  }
  // Has to be set before Build, which adds the routes while making the server.
  fx->routes = [this](api::Server& s) { AddRoutes(s); };
  fx->Build();
  fx->Start();
  client = std::make_unique<httplib::Client>("127.0.0.1", fx->Port());
  testenv::Patient(*client);
}

void RouteTest::Restart(const std::function<void()>& change) {
  client.reset();
  // Start assigns a new std::thread, and assigning over one not yet joined would terminate the
  // program. change runs while nothing is being served.
  fx->Stop();
  if (change) change();
  Serve();
}

httplib::Headers RouteTest::Signed(const std::string& method, const std::string& uri, const std::string& body) {
  return SignedHeaders(method, uri, body, Seconds());
}

httplib::Result RouteTest::Do(const std::string& method, const std::string& uri, const std::string& body) {
  // Signed anew on each call, with its own nonce. For GET the body is signed but not sent, so it
  // should be empty.
  auto hd = Signed(method, uri, body);
  if (method == "GET") return client->Get(uri, hd);
  if (method == "POST") return client->Post(uri, hd, body, "application/json");
  if (method == "PUT") return client->Put(uri, hd, body, "application/json");
  if (method == "PATCH") return client->Patch(uri, hd, body, "application/json");
  return client->Delete(uri, hd, body, "application/json");
}

std::string RouteTest::Login() {
  auto launch = client->Post("/api/ui/launch", Signed("POST", "/api/ui/launch", ""), "", "application/json");
  EXPECT_TRUE(launch && launch->status == 200);
  if (!launch || launch->status != 200) return "";
  auto url = nlohmann::json::parse(launch->body)["url"].get<std::string>();
  // Keeps only the path and query, since the client is already bound to a host and port.
  auto opened = client->Get(url.substr(url.find("/ui/launch")));
  EXPECT_TRUE(opened && opened->status == 302);
  if (!opened) return "";
  auto cookie = opened->get_header_value("Set-Cookie");
  auto eq = cookie.find('='), semi = cookie.find(';');
  // Takes what lies between the first '=' and the first ';': in "name=abc; Path=/" these are at 4
  // and 8, so 3 characters from 5 give "abc".
  return cookie.substr(eq + 1, semi - eq - 1);
}

// The text is compared exactly, including key order and the final newline. msg is inserted without
// escaping.
std::string RouteTest::Err(const std::string& code, const std::string& msg) {
  return "{\"code\":\"" + code + "\",\"message\":\"" + msg + "\",\"success\":false}\n";
}

store::Profile RouteTest::Number(const std::string& label, const std::string& phone) {
  auto p = fx->db->CreateProfile(ctx(), label, Now());
  EXPECT_TRUE(p);
  if (!phone.empty()) {
    EXPECT_TRUE(fx->db->SetProfileState(ctx(), p->ID, "connected", phone + "@s.whatsapp.net", phone, Now()));
    // Read again because p still holds the profile as it was before the state changed.
    p = fx->db->GetProfile(ctx(), p->ID);
  }
  return *p;
}

std::string RouteTest::File(const fs::path& p, size_t size) {
  // The temporary stream closes at the end of the statement, so the file is written out before its
  // path is returned.
  std::ofstream(p, std::ios::binary) << std::string(size, 'x');
  return p.string();
}

store::Item RouteTest::Enqueue(const std::string& profile, const std::string& recipient, const std::string& file) {
  store::NewItem ni;
  ni.ProfileID = profile;
  ni.Recipient = recipient;
  // A fresh key per call keeps two otherwise equal items from sharing one.
  ni.IdemKey = "k-" + base::HexEncode(base::SecureRandomBytes(6));
  ni.FilePath = file;
  ni.CaptionRaw = "hello";
  ni.Source = "ui";
  return fx->db->Enqueue(ctx(), Now(), ni)->item;
}

}  // namespace velqor::apitest
