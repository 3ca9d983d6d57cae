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
#include "testing/fakehttp/fakehttp.h"

namespace velqor::testing::fakesupport {

namespace fs = std::filesystem;

struct Server::Impl {
  mutable std::mutex mu;
  std::map<std::string, Answer> scripted;
  std::map<std::string, std::deque<Answer>> once;
  std::vector<Request> requests;
  // Last, so it stops serving before the state its handler reads goes.
  std::unique_ptr<fakehttp::Listener> http;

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

Server::~Server() = default;

base::Result<std::unique_ptr<Server>> Server::Start(bool tls) {
  auto impl = std::make_unique<Impl>();
  auto http = fakehttp::Listener::New("fake support server", "fakesupport", tls);
  if (!http) return base::Fail(http.error());
  impl->http = std::move(*http);
  Impl* p = impl.get();
  impl->http->Routes().Post(".*", [p](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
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
  if (auto st = impl->http->Serve(); !st) return base::Fail(st.error());
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::string Server::URL() const { return impl_->http->URL(); }

int Server::Port() const { return impl_->http->Port(); }

std::string Server::CAFile() const { return impl_->http->CAFile(); }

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
