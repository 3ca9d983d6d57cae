// The local API as the tray sees it, scripted by a test: status and safety replies set
// by the test, pause and resume applied to the safety reply, and every request's
// signature checked. Shared by the tray's suites of both builds.
#pragma once

#include <httplib.h>

#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "internal/api/sign.h"

namespace velqor::app::tray {

using nlohmann::json;

// A scripted local API that checks every request's signature.
class FakeService {
 public:
  // launch_ok false: the dashboard link is refused (a tray then opens nothing).
  explicit FakeService(bool launch_ok = true) {
    srv_.set_pre_routing_handler([this](const httplib::Request& r, httplib::Response& res) {
      std::string sig = api::Sign(secret_, r.method, r.target, r.get_header_value("X-VQ-Timestamp"),
                                  r.get_header_value("X-VQ-Nonce"), r.body);
      if (sig != r.get_header_value("X-VQ-Signature")) {
        res.status = 401;
        res.set_content(R"({"success":false,"code":"bad_signature"})", "application/json");
        return httplib::Server::HandlerResponse::Handled;
      }
      base::MutexLock g(mu_);
      requests_.push_back(r.method + " " + r.target);
      return httplib::Server::HandlerResponse::Unhandled;
    });
    srv_.Get("/api/status", [this](const httplib::Request&, httplib::Response& res) {
      base::MutexLock g(mu_);
      res.status = status_code_;
      res.set_content(status_.dump(), "application/json");
    });
    srv_.Get("/api/safety", [this](const httplib::Request&, httplib::Response& res) {
      base::MutexLock g(mu_);
      res.set_content(safety_.dump(), "application/json");
    });
    srv_.Post(R"(/api/safety/profiles/([^/]+)/(pause|resume))",
              [this](const httplib::Request& r, httplib::Response& res) {
                base::MutexLock g(mu_);
                for (auto& p : safety_["profiles"]) {
                  if (p["id"] == r.matches[1].str()) p["safety"]["paused"] = r.matches[2].str() == "pause";
                }
                res.set_content(R"({"success":true})", "application/json");
              });
    srv_.Post("/api/ui/launch", [launch_ok](const httplib::Request&, httplib::Response& res) {
      if (!launch_ok) {
        res.status = 500;
        res.set_content(R"({"success":false,"code":"internal","message":"internal error"})", "application/json");
        return;
      }
      res.set_content(R"({"success":true,"url":"http://127.0.0.1/ui/launch?t=abc"})", "application/json");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    th_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~FakeService() {
    srv_.stop();
    th_.join();
  }
  void Set(json status, json safety = json::object(), int code = 200) {
    base::MutexLock g(mu_);
    status_ = std::move(status);
    safety_ = std::move(safety);
    status_code_ = code;
  }
  std::vector<std::string> Requests() {
    base::MutexLock g(mu_);
    return requests_;
  }
  std::string secret_ = std::string("\x10\x20\x30\x40\x50\x60\x70\x80\x90\xa0\xb0\xc0\xd0\xe0\xf0\x01", 16);
  std::string secret_hex_ = "102030405060708090a0b0c0d0e0f001";
  int port_ = 0;

 private:
  httplib::Server srv_;
  std::thread th_;
  base::Mutex mu_;
  json status_ = json::object();
  json safety_ = json::object();
  int status_code_ = 200;
  std::vector<std::string> requests_;
};

}  // namespace velqor::app::tray
