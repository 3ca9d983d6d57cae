// What every client test needs: a latch, a recorder of the client's events, and a
// fixture with the fake WhatsApp server, a manual clock, a captured log and the
// client options of the test network. The fixtures of each subject derive from it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "corvimbel/client/client.h"
#include "corvimbel/events/events.h"
#include "corvimbel/sqlstore/sqlstore_testutil.h"
#include "testing/clienttest/collected.h"
#include "testing/fakewa/mediahost.h"
#include "testing/fakewa/test_values.h"
#include "testing/fakewa/wa.h"
#include "testing/testenv/wait.h"

namespace corvimbel::clienttest {

namespace fakewa = velqor::testing::fakewa;
using namespace std::chrono_literals;

// Waits in real time, bounded.
class Latch {
 public:
  void Open() {
    base::MutexLock g(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::nanoseconds limit = testenv::kWait) {
    base::MutexLock lk(mu_);
    return cv_.wait_for(lk.Native(), limit, [&]() REQUIRES(mu_) { return open_; });
  }

 private:
  base::Mutex mu_;
  std::condition_variable cv_;
  bool open_ GUARDED_BY(mu_) = false;
};

// Every event the client dispatched, in dispatch order.
class EventRecorder {
 public:
  void Add(const Event& e) {
    base::MutexLock g(mu_);
    all_.push_back(e);
    cv_.notify_all();
  }
  std::vector<Event> Snapshot() {
    base::MutexLock g(mu_);
    return all_;
  }
  // The events so far, leaving the record empty.
  std::vector<Event> Take() {
    base::MutexLock g(mu_);
    return std::exchange(all_, {});
  }
  size_t Count(events::Kind k) {
    base::MutexLock g(mu_);
    return countLocked(k);
  }
  bool WaitCount(events::Kind k, size_t n, std::chrono::nanoseconds limit = testenv::kWait) {
    base::MutexLock lk(mu_);
    return cv_.wait_for(lk.Native(), limit, [&]() REQUIRES(mu_) { return countLocked(k) >= n; });
  }
  // The n-th (1-based) event of the record type, waiting for it.
  template <class T>
  std::optional<T> Wait(size_t n = 1, std::chrono::nanoseconds limit = testenv::kWait) {
    base::MutexLock lk(mu_);
    std::optional<T> found;
    cv_.wait_for(lk.Native(), limit, [&]() REQUIRES(mu_) {
      size_t seen = 0;
      for (const auto& e : all_) {
        if (const T* r = e.As<T>(); r && ++seen == n) {
          found = *r;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Waits until pred holds for an event at or after `from`; its index, or -1 after the limit.
  int WaitFor(const std::function<bool(const Event&)>& pred, size_t from = 0,
              std::chrono::nanoseconds limit = testenv::kWait) {
    base::MutexLock lk(mu_);
    int found = -1;
    cv_.wait_for(lk.Native(), limit, [&]() REQUIRES(mu_) {
      for (size_t i = from; i < all_.size(); i++) {
        if (pred(all_[i])) {
          found = static_cast<int>(i);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<events::Kind> Kinds() {
    base::MutexLock g(mu_);
    return KindsOf(all_);
  }
  static std::vector<events::Kind> KindsOf(const std::vector<Event>& evts) {
    std::vector<events::Kind> out;
    out.reserve(evts.size());
    for (const auto& e : evts) out.push_back(e.kind());
    return out;
  }

 private:
  size_t countLocked(events::Kind k) const REQUIRES(mu_) {
    return static_cast<size_t>(std::count_if(all_.begin(), all_.end(), [&](const Event& e) { return e.kind() == k; }));
  }

  base::Mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> all_ GUARDED_BY(mu_);
};

inline std::string IDOf(const binary::Node& n) { return n.AttrGetter().OptionalString("id"); }
inline bool IsIQ(const binary::Node& n, std::string_view xmlns, std::string_view type = "") {
  auto ag = n.AttrGetter();
  return n.Tag == "iq" && ag.OptionalString("xmlns") == xmlns && (type.empty() || ag.OptionalString("type") == type);
}

// The fake server, the clock and the log of one test; the derived fixture adds the
// device and whatever its subject needs.
class ClientFixture : public ::testing::Test {
 protected:
  sqlstore::testutil::TempDir dir;
  std::unique_ptr<fakewa::WAServer> server;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<base::CaptureSink> sink = std::make_shared<base::CaptureSink>();
  std::unique_ptr<Client> client;

  // Frames whole, so a test sees each node as the client wrote it.
  void StartServer(fakewa::WAOptions opts = {}) {
    opts.Socket.SplitPattern = {};
    auto s = fakewa::WAServer::Start(std::move(opts));
    ASSERT_TRUE(s) << s.error().What();
    server = std::move(*s);
  }

  // The fake media host with the server's certificate, answering the server's
  // media_conn queries. Call it under ASSERT_NO_FATAL_FAILURE; the caller resets the
  // host after the client and before the server.
  void StartMediaHost(std::unique_ptr<fakewa::MediaHost>& host) {
    fakewa::MediaHostOptions mo;
    mo.CA = server->CA();
    auto h = fakewa::MediaHost::Start(mo);
    ASSERT_TRUE(h) << h.error().What();
    host = std::move(*h);
    host->ServeMediaConn(*server);
  }

  // The test network's values, the manual clock and the captured log at debug level.
  ClientOptions BaseOptions() {
    ClientOptions o;
    o.WebSocketURL = server->URL();
    o.TrustedCertificates = server->CA().CACertPEM;
    o.CertRootPublicKey = fakewa::TestRootPublicKey();
    o.SignaturePrefixes = fakewa::kTestSignaturePrefixes;
    o.MediaHostOverride = fakewa::kTestMediaHost;
    o.DialTimeout = testenv::kWait;
    o.TLSHandshakeTimeout = testenv::kWait;
    o.CloseTimeout = 2s;
    o.Clock = clock;
    o.Log = log::FromBase(base::Logger(sink, base::Level::Debug));
    return o;
  }

  size_t LogCount(std::string_view needle) const {
    auto lines = sink->Lines();
    return static_cast<size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
  }
  // Log lines are written on the client's own tasks, which no latch reaches.
  bool WaitLog(std::string_view needle, size_t n = 1, std::chrono::nanoseconds limit = testenv::kWait) const {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (LogCount(needle) >= n) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  // The client goes before the server it talks to. A failed test shows the end of the
  // client's log, which is what tells a race on a loaded machine apart from a fault.
  void TearDown() override {
    client.reset();
    server.reset();
    if (HasFailure()) {
      auto lines = sink->Lines();
      size_t from = lines.size() > 300 ? lines.size() - 300 : 0;
      std::string text;
      for (size_t i = from; i < lines.size(); ++i) text += lines[i] + "\n";
      ADD_FAILURE() << "the client's log, last " << (lines.size() - from) << " lines:\n" << text;
    }
  }
};

}  // namespace corvimbel::clienttest
