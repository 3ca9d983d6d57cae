/*
 * Sets up a cpp-httplib server in a temporary folder of its own and runs it on the loopback
 * address. New builds the server, with certificate files written first when TLS is asked for; the
 * caller then adds handlers through Routes and calls Serve. The port is known only after Serve has
 * bound it, so URL and Port are of use from then on.
 */
#include "testing/fakehttp/fakehttp.h"

#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>

#include "base/encoding.h"
#include "base/rand.h"
#include "testing/fakewa/test_ca.h"

namespace velqor::testing::fakehttp {

namespace fs = std::filesystem;

namespace {

void WriteFile(const fs::path& p, const std::string& data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << data;
}

}  // namespace

base::Result<std::unique_ptr<Listener>> Listener::New(const std::string& label, const std::string& prefix, bool tls) {
  std::unique_ptr<Listener> l(new Listener());
  // The counter is shared by the listeners of one process; with the process id and the random
  // bytes it keeps their folder names apart.
  static std::atomic<int> seq{0};
  l->label_ = label;
  l->dir_ = fs::temp_directory_path() / (prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(seq++) + "-" +
                                         base::HexEncode(base::SecureRandomBytes(4)));
  fs::create_directories(l->dir_);
  l->tls_ = tls;
  if (tls) {
    auto ca = fakewa::MakeTestCA();
    if (!ca) return base::Fail(ca.error());
    WriteFile(l->dir_ / "ca.pem", ca->CACertPEM);
    WriteFile(l->dir_ / "cert.pem", ca->ServerCertPEM);
    WriteFile(l->dir_ / "key.pem", ca->ServerKeyPEM);
    // The server takes narrow file names (UTF-8 on Windows too, where path::c_str() is wide).
    l->srv_ = std::make_unique<httplib::SSLServer>((l->dir_ / "cert.pem").string().c_str(),
                                                   (l->dir_ / "key.pem").string().c_str());
  } else {
    l->srv_ = std::make_unique<httplib::Server>();
  }
  if (!l->srv_->is_valid()) return base::Fail(label + ": cannot set up TLS");
  return l;
}

Listener::~Listener() {
  srv_->stop();
  // The thread is joinable only if Serve got as far as starting it.
  if (th_.joinable()) th_.join();
  // With an error code, remove_all reports a failed deletion without throwing out of the
  // destructor.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

httplib::Server& Listener::Routes() { return *srv_; }

base::Status Listener::Serve() {
  // Binding happens here, not on the thread, so port_ is set before Serve returns.
  port_ = srv_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return base::Fail(label_ + ": cannot listen");
  th_ = std::thread([this] { srv_->listen_after_bind(); });
  while (!srv_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return base::Ok();
}

std::string Listener::URL() const {
#ifdef _WIN32
  // The test certificate names 127.0.0.1, ::1 and localhost, but libcurl 7.88 on Schannel
  // matches only the DNS names of a certificate, so Windows clients reach it by name.
  const char* host = tls_ ? "localhost" : "127.0.0.1";
#else
  const char* host = "127.0.0.1";
#endif
  return std::string(tls_ ? "https" : "http") + "://" + host + ":" + std::to_string(port_);
}

int Listener::Port() const { return port_; }

std::string Listener::CAFile() const { return tls_ ? (dir_ / "ca.pem").string() : ""; }

}  // namespace velqor::testing::fakehttp
