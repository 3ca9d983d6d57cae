#include "testing/fakesupport/fakesupport.h"

#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/rand.h"
#include "testing/fakewa/test_ca.h"

namespace velqor::testing::fakesupport {

namespace fs = std::filesystem;

struct Server::Impl {
  std::unique_ptr<httplib::Server> srv;
  std::thread th;
  int port = 0;
  bool tls = false;
  fs::path dir;
  mutable std::mutex mu;
  std::map<std::string, Answer> scripted;
  std::map<std::string, std::deque<Answer>> once;
  std::vector<Request> requests;

  Answer AnswerFor(const std::string& path) {
    std::lock_guard<std::mutex> g(mu);
    if (auto it = once.find(path); it != once.end() && !it->second.empty()) {
      Answer a = std::move(it->second.front());
      it->second.pop_front();
      return a;
    }
    if (auto it = scripted.find(path); it != scripted.end()) return it->second;
    if (path == "/v1/support/list") return {200, "{\"tickets\":[],\"unread\":0}", {}};
    if (path == "/v1/support/get") return {200, "{\"ticket\":{\"id\":1},\"messages\":[],\"unread\":0}", {}};
    if (path == "/v1/support/new") return {200, "{\"id\":1}", {}};
    if (path == "/v1/support/reply") return {200, "{}", {}};
    return {404, "{\"code\":\"not_found\"}", {}};
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  impl_->srv->stop();
  if (impl_->th.joinable()) impl_->th.join();
  std::error_code ec;
  fs::remove_all(impl_->dir, ec);
}

base::Result<std::unique_ptr<Server>> Server::Start(bool tls) {
  auto impl = std::make_unique<Impl>();
  static std::atomic<int> seq{0};
  impl->dir = fs::temp_directory_path() / ("fakesupport-" + std::to_string(::getpid()) + "-" +
                                           std::to_string(seq++) + "-" + base::HexEncode(base::SecureRandomBytes(4)));
  fs::create_directories(impl->dir);
  impl->tls = tls;
  if (tls) {
    auto ca = fakewa::MakeTestCA();
    if (!ca) return base::Fail(ca.error());
    std::ofstream(impl->dir / "ca.pem") << ca->CACertPEM;
    std::ofstream(impl->dir / "cert.pem") << ca->ServerCertPEM;
    std::ofstream(impl->dir / "key.pem") << ca->ServerKeyPEM;
    impl->srv = std::make_unique<httplib::SSLServer>((impl->dir / "cert.pem").c_str(), (impl->dir / "key.pem").c_str());
  } else {
    impl->srv = std::make_unique<httplib::Server>();
  }
  if (!impl->srv->is_valid()) return base::Fail("fake support server: cannot set up TLS");
  Impl* p = impl.get();
  impl->srv->Post(".*", [p](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    Request seen;
    seen.path = req.path;
    seen.content_type = req.get_header_value("Content-Type");
    seen.user_agent = req.get_header_value("User-Agent");
    if (req.is_multipart_form_data()) {
      reader(
          [&](const httplib::MultipartFormData& file) {
            seen.parts.push_back({file.name, file.filename, file.content_type, ""});
            return true;
          },
          [&](const char* data, size_t n) {
            if (!seen.parts.empty()) seen.parts.back().data.append(data, n);
            return true;
          });
    } else {
      reader([&](const char* data, size_t n) {
        seen.body.append(data, n);
        return true;
      });
    }
    {
      std::lock_guard<std::mutex> g(p->mu);
      p->requests.push_back(seen);
    }
    Answer a = p->AnswerFor(req.path);
    res.status = a.status;
    for (const auto& [k, v] : a.headers) res.set_header(k, v);
    res.set_content(a.body, "application/json");
  });
  impl->port = impl->srv->bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) return base::Fail("fake support server: cannot listen");
  impl->th = std::thread([p] { p->srv->listen_after_bind(); });
  while (!impl->srv->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::string Server::URL() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

int Server::Port() const { return impl_->port; }

std::string Server::CAFile() const { return impl_->tls ? (impl_->dir / "ca.pem").string() : ""; }

void Server::Script(const std::string& path, Answer a) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->scripted[path] = std::move(a);
}

void Server::Once(const std::string& path, Answer a) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->once[path].push_back(std::move(a));
}

std::vector<Request> Server::Requests() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->requests;
}

}  // namespace velqor::testing::fakesupport
