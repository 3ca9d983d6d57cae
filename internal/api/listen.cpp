#include "internal/api/listen.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <list>
#include <optional>
#include <system_error>
#include <thread>

#include "base/check.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "internal/api/limits.h"
#include "internal/platform/memory.h"
#include "internal/platform/net.h"

namespace velqor::api {

// The server's parts live in a named namespace of this file: the server's own type
// holds them, and parts of an unnamed namespace would give it a part with internal
// linkage.
namespace serving {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

// A burst of a few thousand connections (or as many slow ones) must not make new
// clients wait seconds to connect: a full queue drops their first packets, and they
// try again only a second later. The system may cap it lower.
constexpr int kListenQueue = 4096;
// Connections taken off the queue at once, before the network thread turns to reads.
constexpr int kAcceptBurst = 64;
constexpr size_t kMaxRequests = 1000;
// The first read of a request, and the pieces a body is read in.
constexpr size_t kFirstRead = 1024;
constexpr size_t kPiece = 16 << 10;
// A body up to this size (the signed routes' limit) is read before its handler runs,
// so that a client that sends it slowly, before anyone knows whether it is allowed,
// holds no worker thread while it trickles in. A body announced larger goes to its
// handler at once: a signed route refuses it unread, a dashboard route (whose session
// is checked first) streams it.
constexpr size_t kPrebuffer = size_t(1) << 20;
// After an answer that ends the connection, what the client still sends is read and
// dropped for a while, so that it reads the answer instead of a reset (a browser sends
// its whole upload before it looks). Bounded in bytes and time, and by a quiet spell.
constexpr std::chrono::seconds kLinger{10};
constexpr std::chrono::milliseconds kLingerQuiet{1000};
constexpr int64_t kLingerBytes = int64_t(256) << 20;
// After a refusal of the HTTP layer's own (a malformed request, one it has no room
// for), only this much: enough for the answer to be read, too little for a client
// that keeps pushing to keep the network thread reading for it.
constexpr int64_t kLingerRefusedBytes = int64_t(64) << 10;
// How often a deadline that has passed cancels the connection's read again, until the
// reader has seen it.
constexpr std::chrono::milliseconds kRecancel{20};
// When the system has no descriptor left for a new connection, the cap comes down to
// this many below the connections open, and that many give way at once, so the next
// accepts find room instead of failing one by one.
constexpr size_t kShortMargin = 16;
constexpr std::chrono::milliseconds kShortRetry{1};

// Worker threads for the handlers, up to a bound; tasks past the bound wait for a
// worker. Workers start on demand and end after an idle spell, and once the server
// has been quiet for a moment after its last busy task, the memory freed by the
// requests goes back to the system, so a burst leaves neither threads nor heap behind.
// Not after every task: giving memory back unmaps pages and flushes every CPU's
// address cache, which stalls the whole process, and one request after another (a
// client asking again and again) would pay it each time.
class WorkerPool {
 public:
  WorkerPool(size_t max, std::chrono::milliseconds idle) : max_(max < 1 ? 1 : max), idle_time_(idle) {}
  ~WorkerPool() { Shutdown(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False once the pool is shutting down: the task is not run.
  bool Enqueue(std::function<void()> fn) {
    std::list<std::jthread> ended;
    {
      base::MutexLock lock(mu_);
      if (stopping_) return false;
      ended.splice(ended.end(), ended_);
      jobs_.push_back(std::move(fn));
      if (waiting_ < jobs_.size() && workers_.size() < max_) {
        auto it = workers_.emplace(workers_.end());
        try {
          // The new worker takes the lock first thing, so it finds its handle set.
          *it = std::jthread([this, it] { Work(it); });
        } catch (const std::system_error&) {
          // No thread to be had now: the task waits for a running worker.
          workers_.erase(it);
        }
      }
    }
    cv_.notify_one();
    // ended's destructor joins the workers that left; each has already let go of
    // the lock, so this is quick.
    return true;
  }

  // Runs the queued tasks to their end, then joins every worker. With a time, waits
  // for them only until then: false when some are still running (a later call waits
  // for them again).
  bool Shutdown(std::optional<std::chrono::steady_clock::time_point> until = std::nullopt) {
    std::list<std::jthread> all;
    {
      base::MutexLock lock(mu_);
      stopping_ = true;
      cv_.notify_all();
      auto done = [&]() REQUIRES(mu_) { return workers_.empty(); };
      if (!until) {
        left_.wait(lock.Native(), done);
      } else if (!left_.wait_until(lock.Native(), *until, done)) {
        return false;
      }
      all.splice(all.end(), ended_);
    }
    all.clear();  // joins
    return true;
  }

 private:
  void Work(std::list<std::jthread>::iterator self) {
    base::MutexLock lock(mu_);
    for (;;) {
      if (jobs_.empty()) {
        if (stopping_) break;
        ++waiting_;
        // The worker that finished the last busy task waits for the quiet moment first.
        const bool trim = trim_pending_;
        bool got = cv_.wait_for(lock.Native(), trim ? std::min(kTrimAfter, idle_time_) : idle_time_,
                                [&]() REQUIRES(mu_) { return !jobs_.empty() || stopping_; });
        --waiting_;
        if (got) continue;
        if (trim) {
          if (trim_pending_ && busy_ == 0 && jobs_.empty()) {
            trim_pending_ = false;
            lock.Unlock();
            platform::ReleaseFreeMemory();
            lock.Lock();
          }
          continue;  // then an idle spell of its own
        }
        break;  // idle long enough: let the thread go
      }
      std::function<void()> fn = std::move(jobs_.front());
      jobs_.pop_front();
      ++busy_;
      lock.Unlock();
      fn();
      fn = nullptr;  // its captures go before the memory is trimmed
      lock.Lock();
      if (--busy_ == 0 && jobs_.empty()) trim_pending_ = true;
    }
    ended_.splice(ended_.end(), workers_, self);
    left_.notify_all();
  }

  const size_t max_;
  const std::chrono::milliseconds idle_time_;
  base::Mutex mu_;
  std::condition_variable cv_;
  std::condition_variable left_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  std::list<std::jthread> workers_ GUARDED_BY(mu_);
  std::list<std::jthread> ended_ GUARDED_BY(mu_);  // workers that left, still to be joined
  size_t waiting_ GUARDED_BY(mu_) = 0;
  size_t busy_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool trim_pending_ GUARDED_BY(mu_) = false;  // the last busy task ended; memory goes back after kTrimAfter of quiet
  static constexpr std::chrono::milliseconds kTrimAfter{1000};
};

class Conn;

// What the connections share: the options, the handler, the workers and the table of
// open connections that a new one may take the place of.
struct Core {
  Core(const ListenOptions& o, HandlerFunc h)
      : opts(o),
        handler(std::move(h)),
        budget(o.read_ahead_budget),
        cap(static_cast<size_t>(std::max(1, o.max_connections))),
        pool(static_cast<size_t>(std::max(1, o.threads)), o.idle_worker) {}

  const ListenOptions opts;
  const HandlerFunc handler;
  base::Context ctx;
  base::CancelFunc cancel;
  std::atomic<bool> stopping{false};
  BodyBudget budget;
  std::atomic<uint64_t> next_key{1};
  // The connections allowed now: the cap asked for, lowered when the system ran out
  // of descriptors below it.
  std::atomic<size_t> cap;

  base::Mutex table_mu;
  std::list<Conn*> conns GUARDED_BY(table_mu);  // every open connection, oldest first
  size_t evicting GUARDED_BY(table_mu) = 0;     // of them, those already told to go
  WorkerPool pool;
  // Last, so that it goes first: the handlers it still holds keep connections, which
  // leave the table as they go.
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retry{ioc};
};

int64_t Nanos(Clock::time_point t) { return t.time_since_epoch().count(); }

bool IsFramingError(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message && ec != bhttp::error::need_more &&
         ec != bhttp::error::need_buffer;
}

// The plain text of an answer the HTTP layer gives on its own, for a request it could
// not read as HTTP/1.1.
std::string FramingText(const error_code& ec) {
  if (ec == bhttp::error::bad_content_length || ec == bhttp::error::multiple_content_length) {
    return "The request's Content-Length is not one decimal length.";
  }
  if (ec == bhttp::error::bad_transfer_encoding) return "The request's Transfer-Encoding cannot be read.";
  if (ec == bhttp::error::bad_chunk_extension) {
    return "The request's chunked body has a chunk extension that is malformed or too long.";
  }
  if (ec == bhttp::error::bad_chunk || ec == bhttp::error::buffer_overflow || ec == bhttp::error::header_limit) {
    return "The request's chunked body is malformed or has a framing line that is too long.";
  }
  return "The request is not well-formed HTTP/1.1.";
}

std::string StatusLine(int status) {
  std::string reason(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
}

std::string PlainAnswer(int status, std::string_view text) {
  std::string out = StatusLine(status);
  out += "Connection: close\r\n";
  if (!text.empty()) out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n";
  out += text;
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path as routes see it: escapes decoded ("+" stays), a bad escape kept as sent.
std::string DecodePath(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      int h = HexDigit(in[i + 1]), l = HexDigit(in[i + 2]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += in[i];
  }
  return out;
}

// The comma-separated tokens of header values, white space around them dropped.
std::vector<std::string> Tokens(std::string_view v) {
  std::vector<std::string> out;
  while (true) {
    size_t comma = v.find(',');
    std::string_view t = base::TrimASCIISpace(v.substr(0, comma));
    if (!t.empty()) out.emplace_back(t);
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return out;
}

bool SafeMethod(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; }

// One client connection. Everything it does on the network runs on its strand, driven
// by the network thread: waiting for a request, reading its head under the size and
// time limits, and a body up to kPrebuffer. The handler runs on a worker thread, which
// reads the rest of a body and writes the answer by handing each step to the strand and
// waiting for it. After the answer the connection waits for the next request, or, when
// the answer ends it, lingers and closes.
class Conn final : public std::enable_shared_from_this<Conn> {
 public:
  enum Phase : int { kWaiting, kBody, kBusy, kClosing };

  Conn(Core& core, tcp::socket sock)
      : core_(core), sock_(std::move(sock)), timer_(sock_.get_executor()), key_(core.next_key++) {}

  ~Conn() {
    core_.budget.Release(key_);
    base::MutexLock lock(core_.table_mu);
    if (evicting_) --core_.evicting;
    if (listed_) core_.conns.erase(it_);
  }

  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void List(std::list<Conn*>::iterator it) REQUIRES(core_.table_mu) {
    it_ = it;
    listed_ = true;
  }
  Phase CurrentPhase() const { return static_cast<Phase>(phase_.load()); }
  int64_t Since() const { return since_.load(); }
  int64_t BodyBytes() const { return abytes_.load(); }
  bool MarkEvicting() REQUIRES(core_.table_mu) {
    if (evicting_) return false;
    evicting_ = true;
    return true;
  }
  bool Evicting() const REQUIRES(core_.table_mu) { return evicting_; }
  // For a caller that holds c's table lock and reaches this connection through c's
  // table: the analysis cannot tell that c is the core this connection belongs to.
  void InTableOf(const Core& c) const ASSERT_CAPABILITY(core_.table_mu) {
    CHECK(&c == &core_, "a connection is listed in the table of another server");
  }

  void Start() {
    asio::post(sock_.get_executor(), [self = shared_from_this()] {
      error_code ec;
      // Headers and body go out in separate writes; without this each answer waits for
      // the peer's delayed acknowledgement.
      self->sock_.set_option(tcp::no_delay(true), ec);
      auto peer = self->sock_.remote_endpoint(ec);
      if (ec) return self->Close();
      auto addr = peer.address();
      if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
      self->peer_ip_ = addr.to_string();
      self->peer_port_ = peer.port();
      self->AwaitRequest();
    });
  }

  // Refuses a connection before its first request: no room for it.
  void Turn503() {
    asio::post(sock_.get_executor(), [self = shared_from_this()] {
      self->Answer(PlainAnswer(503, "The server has too many connections open; try again shortly."), false);
    });
  }

  // The read-ahead budget needs this body's room: a body still read ahead of its
  // handler is answered 503 and the connection ends.
  void GiveWay() {
    asio::post(sock_.get_executor(), [self = shared_from_this()] {
      if (self->CurrentPhase() != kBody || self->serving_ || self->closed_) return;
      self->over_budget_ = true;
      error_code ec;
      self->sock_.cancel(ec);
    });
  }

  // Ends the connection from any thread. One being served only has its reads and
  // writes cut short, so that its handler can finish.
  void Evict() {
    asio::post(sock_.get_executor(), [self = shared_from_this()] {
      self->evicted_ = true;
      if (self->CurrentPhase() == kBusy && self->serving_) {
        error_code ec;
        self->sock_.cancel(ec);
        return;
      }
      self->Close();
    });
  }

 private:
  struct IoResult {
    error_code ec;
    size_t n = 0;
  };
  enum class BodyMode { kNone, kRefused, kBuffered, kLive };

  void SetPhase(Phase p) {
    phase_ = p;
    since_ = Nanos(Clock::now());
  }

  // A deadline for the operation about to start: when it passes, the operation ends
  // with timed_out_ set.
  void Arm(Clock::time_point until) {
    timed_out_ = false;
    uint64_t gen = ++gen_;
    timer_.expires_at(until);
    timer_.async_wait([self = shared_from_this(), gen](const error_code& ec) { self->OnTimer(ec, gen); });
  }
  // A composed read (a head, a body) issues many reads in turn; a cancel that lands
  // between two of them, while the last one's completion is still queued, cancels
  // nothing, and a peer that trickles bytes would then never meet its deadline. So the
  // cancel is repeated until the reader has seen it.
  void OnTimer(const error_code& ec, uint64_t gen) {
    if (ec || gen != gen_) return;
    timed_out_ = true;
    error_code ignored;
    sock_.cancel(ignored);
    timer_.expires_after(kRecancel);
    timer_.async_wait([self = shared_from_this(), gen](const error_code& e) { self->OnTimer(e, gen); });
  }
  void Disarm() {
    ++gen_;
    timer_.cancel();
  }

  void AwaitRequest() {
    SetPhase(kWaiting);
    if (core_.stopping || evicted_) return Close();
    buf_.max_size(std::max(core_.opts.max_head, buf_.size()));
    if (buf_.size() > 0) return ReadHead();
    Arm(Clock::now() + core_.opts.keep_alive);
    sock_.async_read_some(buf_.prepare(kFirstRead), [self = shared_from_this()](const error_code& ec, size_t n) {
      self->Disarm();
      self->buf_.commit(n);
      if (ec || n == 0) return self->Close();
      self->ReadHead();
    });
  }

  void ReadHead() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(core_.opts.max_head, UINT32_MAX)));
    // The chunk line itself is bounded by the buffer (max_head); an extension, which
    // nothing here reads, only by this.
    on_chunk_ = [max = core_.opts.max_chunk_extension](std::uint64_t, beast::string_view ext, error_code& ec) {
      if (ext.size() > max) ec = bhttp::error::bad_chunk_extension;
    };
    parser_->on_chunk_header(on_chunk_);
    // The body is counted here, against the server's cap and the route's limit.
    parser_->body_limit(boost::none);
    Arm(Clock::now() + core_.opts.head_timeout);
    bhttp::async_read_header(sock_, buf_, *parser_, [self = shared_from_this()](const error_code& ec, size_t) {
      self->Disarm();
      self->OnHead(ec);
    });
  }

  void OnHead(const error_code& ec) {
    if (ec) {
      // Too slow, or gone: closed without an answer.
      if (timed_out_ || evicted_ || !IsFramingError(ec)) return Close();
      if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
        return Answer(PlainAnswer(431, ""), true);
      }
      return Answer(PlainAnswer(400, FramingText(ec)), true);
    }
    auto& h = parser_->get();
    const bool has_length = h.find(bhttp::field::content_length) != h.end();
    bool has_coding = false;
    std::vector<std::string> codings;
    for (auto it = h.find(bhttp::field::transfer_encoding);
         it != h.end() && it->name() == bhttp::field::transfer_encoding; ++it) {
      has_coding = true;
      for (auto& t : Tokens(it->value())) codings.push_back(std::move(t));
    }
    // Two ways of telling where the body ends: an intermediary may take the other, so
    // the request is refused rather than guessed at.
    if (has_length && has_coding) {
      return Answer(PlainAnswer(400, "The request has both Content-Length and Transfer-Encoding."), true);
    }
    if (has_coding) {
      if (codings.empty() || !beast::iequals(codings.back(), "chunked")) {
        return Answer(PlainAnswer(400, "The request's Transfer-Encoding does not end in chunked."), true);
      }
      if (codings.size() > 1) {
        return Answer(PlainAnswer(501, "Only the chunked transfer coding is supported."), true);
      }
    }
    keep_ = parser_->keep_alive();
    expect_ = beast::iequals(h[bhttp::field::expect], "100-continue");
    continued_ = false;
    body_bytes_ = 0;
    abytes_ = 0;
    body_err_ = base::Error();
    framing_text_.clear();
    over_budget_ = false;
    pre_.clear();
    pace_.emplace(BodyPace::Limits{core_.opts.body_grace, core_.opts.min_body_rate,
                                   std::chrono::duration_cast<std::chrono::milliseconds>(core_.opts.read_timeout),
                                   static_cast<int64_t>(core_.opts.max_head)},
                  Clock::now());
    chunked_ = parser_->chunked();
    length_.reset();
    if (auto cl = parser_->content_length()) length_ = static_cast<int64_t>(std::min<uint64_t>(*cl, INT64_MAX));
    const bool has_body = chunked_ || (length_ && *length_ > 0);
    if (!has_body) return Dispatch(BodyMode::kNone);
    // The body of a GET, HEAD or OPTIONS request is never read, and one announced past
    // the server's cap is refused unread: either way the answer ends the connection.
    if (SafeMethod(h.method_string()) || (length_ && *length_ > core_.opts.max_body)) {
      body_err_ = ErrBodyTooLarge;
      return Dispatch(BodyMode::kRefused);
    }
    // Whatever is read of it from here on, before its handler has looked, counts
    // against the budget of all connections, with the buffers it is read through.
    // Those shrink to what a body needs: a piece, and a framing line (a chunk size
    // with its extension) beside what is left of one.
    buf_.max_size(std::max(kPiece + core_.opts.max_chunk_extension + 1024, buf_.size()));
    if (buf_.capacity() > buf_.max_size()) buf_.shrink_to_fit();
    taken_ = 0;
    core_.budget.Open(key_, Clock::now(), [weak = weak_from_this()] {
      if (auto c = weak.lock()) c->GiveWay();
    });
    // "100 Continue" only goes out once the handler reads the body; announced larger
    // than any signed route takes, the body is the handler's to refuse or stream.
    if (expect_ || (length_ && *length_ > static_cast<int64_t>(kPrebuffer))) return Dispatch(BodyMode::kLive);
    SetPhase(kBody);
    Prebuffer();
  }

  // Room in the read-ahead budget for the next piece of the body, taken in steps that
  // grow with it (and never past the length it announced); false when the budget
  // could not make room, or this body has had to give way.
  bool HoldAhead() {
    size_t need = pre_.size() + kPiece;
    if (length_) need = std::min(need, static_cast<size_t>(*length_));
    size_t want = pre_.capacity();
    if (want < need) {
      want = std::max(need, want * 2);
      if (length_) want = std::min(want, static_cast<size_t>(*length_));
      want = std::max(std::min(want, kPrebuffer + kPiece), need);
    }
    if (!Hold(want + kPiece + buf_.max_size())) return false;
    pre_.reserve(want);
    return true;
  }

  // Holds this much of the read-ahead budget in all (what this body has taken only
  // grows until it is released); false when the budget could not make room.
  bool Hold(size_t footprint) {
    if (footprint <= taken_) return true;
    std::vector<std::function<void()>> evicted;
    const bool ok = core_.budget.Take(key_, static_cast<int64_t>(footprint - taken_), Clock::now(), evicted);
    for (auto& e : evicted) e();
    if (ok) taken_ = footprint;
    return ok;
  }

  void RefuseBusy() {
    Answer(PlainAnswer(503, "The server is receiving too many request bodies at once; try again shortly."), true);
  }

  // Reads the body ahead of its handler: all of it, or up to kPrebuffer.
  void Prebuffer() {
    if (parser_->is_done()) return Dispatch(BodyMode::kBuffered);
    if (pre_.size() > kPrebuffer) return Dispatch(BodyMode::kLive);
    if (over_budget_ || !HoldAhead()) return RefuseBusy();
    ReadPiece([self = shared_from_this()](IoResult r) {
      if (self->over_budget_) return self->RefuseBusy();
      if (r.n > 0) self->pre_.append(self->piece_.data(), r.n);
      if (!r.ec) return self->Prebuffer();
      if (self->evicted_) return self->Close();
      if (!self->body_err_) return self->Close();  // the client went away
      if (self->framing_bad_) {
        return self->Answer(PlainAnswer(400, self->framing_text_.empty() ? FramingText(r.ec) : self->framing_text_),
                            true);
      }
      // Too slow, or past the server's cap: the handler answers for its route.
      self->Dispatch(BodyMode::kLive);
    });
  }

  // One read of the body into piece_, on the strand. A failure leaves its reason in
  // body_err_ (empty when the client went away).
  void ReadPiece(std::function<void(IoResult)> done) {
    piece_.resize(kPiece);
    auto& b = parser_->get().body();
    b.data = piece_.data();
    b.size = piece_.size();
    b.more = true;
    const auto due = pace_->Due(Clock::now());
    Arm(due);
    bhttp::async_read_some(
        sock_, buf_, *parser_, [self = shared_from_this(), due, done = std::move(done)](error_code ec, size_t parsed) {
          self->Disarm();
          if (ec == bhttp::error::need_buffer) ec = {};
          size_t n = self->piece_.size() - self->parser_->get().body().size;
          self->body_bytes_ += static_cast<int64_t>(n);
          self->abytes_ = self->body_bytes_;
          // The clock is read here as well as by the timer: a read that the parser
          // completes from bytes it already holds never waits for the timer.
          const auto pace =
              self->pace_->Count(static_cast<int64_t>(n), static_cast<int64_t>(parsed), due, Clock::now());
          if (pace == BodyPace::Verdict::kFramingHeavy) {
            ec = bhttp::error::bad_chunk;
            self->framing_bad_ = true;
            self->framing_text_ = "The request's chunked body carries far more framing than data.";
            self->body_err_ = ErrBodyIncomplete;
          } else if (!ec && self->body_bytes_ > self->core_.opts.max_body) {
            ec = bhttp::error::body_limit;
            self->body_err_ = ErrBodyTooLarge;
          } else if (ec && IsFramingError(ec)) {
            self->framing_bad_ = true;
            self->body_err_ = ErrBodyIncomplete;
          } else if ((ec && self->timed_out_) || (pace == BodyPace::Verdict::kSlow && !self->parser_->is_done())) {
            if (!ec) ec = asio::error::timed_out;
            self->body_err_ = ErrBodySlow;
          }
          done(IoResult{ec, n});
        });
  }

  void Dispatch(BodyMode mode) {
    mode_ = mode;
    core_.budget.Pin(key_);
    SetPhase(kBusy);
    serving_ = true;
    if (!core_.pool.Enqueue([self = shared_from_this()] { self->Serve(); })) {
      serving_ = false;
      Close();
    }
  }

  // ---- on a worker thread ----

  // Runs start on the strand and waits until it calls its completion.
  template <class Start>
  IoResult Await(Start start) {
    std::promise<IoResult> done;
    auto got = done.get_future();
    asio::post(sock_.get_executor(), [&] { start([&done](IoResult r) { done.set_value(r); }); });
    return got.get();
  }

  bool WriteAll(std::string_view data) {
    if (data.empty()) return true;
    auto r = Await([&](auto done) {
      Arm(Clock::now() + core_.opts.write_timeout);
      asio::async_write(sock_, asio::buffer(data.data(), data.size()),
                        [self = shared_from_this(), done](const error_code& ec, size_t n) {
                          self->Disarm();
                          done(IoResult{ec, n});
                        });
    });
    return !r.ec;
  }

  // Whether the client still listens: false once it has closed its end, so that a
  // long answer stops early.
  bool PeerOpen() {
    auto r = Await([&](auto done) {
      // Non-blocking only for this look: asio completes the asynchronous operations
      // of a socket set so with a would-block error instead of waiting.
      error_code ec, ignored;
      char c;
      size_t n = 0;
      sock_.non_blocking(true, ec);
      if (!ec) n = sock_.receive(asio::buffer(&c, 1), tcp::socket::message_peek, ec);
      sock_.non_blocking(false, ignored);
      done(IoResult{ec, n});
    });
    return !evicted_ && (r.ec == asio::error::would_block || (!r.ec && r.n > 0));
  }

  bool PullBody(const std::function<bool(const char*, size_t)>& sink) {
    if (!pre_.empty()) {
      std::string kept;
      kept.swap(pre_);
      if (!sink(kept.data(), kept.size())) return false;
    }
    if (body_err_) return false;
    if (mode_ == BodyMode::kRefused) return false;
    if (expect_ && !continued_) {
      continued_ = true;
      if (!WriteAll("HTTP/1.1 100 Continue\r\n\r\n")) return false;
    }
    while (!parser_->is_done()) {
      // The first MiB is what a signed handler holds before it can check anything;
      // past it only a route that has admitted the request reads on.
      if (body_bytes_ < static_cast<int64_t>(kPrebuffer) &&
          !Hold(static_cast<size_t>(body_bytes_) + 2 * kPiece + buf_.max_size())) {
        body_err_ = ErrBodyBusy;
        return false;
      }
      auto r = Await([&](auto done) { ReadPiece(done); });
      if (r.n > 0 && !sink(piece_.data(), r.n)) return false;
      if (r.ec) return false;
    }
    return true;
  }

  Request MakeRequest() {
    auto& h = parser_->get();
    Request req;
    req.method = std::string(h.method_string());
    std::string target(h.target());
    // An absolute-form target ("http://host/path") signs and routes by its path.
    if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) {
      const size_t from = target.find("//") + 2;
      size_t slash = target.find('/', from);
      size_t q = target.find('?', from);
      req.target_authority = target.substr(from, std::min(slash, q) - from);
      if (slash == std::string::npos || (q != std::string::npos && q < slash)) {
        target = "/" + (q == std::string::npos ? std::string() : target.substr(q));
      } else {
        target = target.substr(slash);
      }
    }
    size_t q = target.find('?');
    req.raw_path = target.substr(0, q);
    req.path = DecodePath(req.raw_path);
    if (q != std::string::npos) {
      req.has_query = true;
      req.raw_query = target.substr(q + 1);
    }
    req.remote_addr = peer_ip_;
    req.remote_port = peer_port_;
    req.ctx = core_.ctx;
    for (const auto& f : h) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
    return req;
  }

  void Serve() {
    Request req = MakeRequest();
    if (mode_ != BodyMode::kNone) {
      req.SetBody([this](const std::function<bool(const char*, size_t)>& sink) { return PullBody(sink); },
                  chunked_ ? std::nullopt : length_, [this] { return body_err_; });
    }
    Response res;
    core_.handler(req, res);
    // A body already here is taken off the connection; one still to come is not
    // waited for: the answer ends the connection instead.
    if (mode_ == BodyMode::kBuffered) req.Discard();
    core_.budget.Release(key_);
    ++served_;
    bool end = res.close || !req.BodyDone() || !keep_ || core_.stopping || served_ >= kMaxRequests || framing_bad_;
    bool ok = WriteAnswer(req, res, end);
    asio::post(sock_.get_executor(), [self = shared_from_this(), end, ok] {
      self->serving_ = false;
      if (!ok) return self->Close();
      if (end) return self->Linger();
      self->parser_.reset();
      std::string().swap(self->pre_);
      std::vector<char>().swap(self->piece_);
      self->AwaitRequest();
    });
  }

  // Writes the answer; false when the connection broke or a stream fell short of its
  // announced length (the connection is then dropped rather than padded).
  bool WriteAnswer(const Request& req, Response& res, bool end) {
    std::string head = StatusLine(res.status);
    std::string content_type;
    for (const auto& [k, v] : res.headers.All()) {
      if (base::EqualFoldASCII(k, "Content-Type")) {
        content_type = v;
        continue;
      }
      // The length and framing are the server's to write; a handler's own copy would
      // be a second Content-Length header.
      if (base::EqualFoldASCII(k, "Content-Length") || base::EqualFoldASCII(k, "Transfer-Encoding") ||
          base::EqualFoldASCII(k, "Connection")) {
        continue;
      }
      head.append(k).append(": ").append(v).append("\r\n");
    }
    if (res.stream && content_type.empty()) content_type = "text/plain; charset=utf-8";
    if (!content_type.empty()) head += "Content-Type: " + content_type + "\r\n";
    if (end) {
      head += "Connection: close\r\n";
    } else if (parser_->get().version() == 10) {
      head += "Connection: keep-alive\r\n";
    }
    const bool head_only = req.method == "HEAD";
    const bool bodiless = res.status < 200 || res.status == 204 || res.status == 304;
    if (res.stream && res.stream_length >= 0) {
      head += "Content-Length: " + std::to_string(res.stream_length) + "\r\n\r\n";
      if (!WriteAll(head)) return false;
      if (head_only) return true;
      int64_t sent = 0;
      bool ok = true;
      res.stream([&](std::string_view piece) {
        if (!ok) return false;
        if (sent + static_cast<int64_t>(piece.size()) > res.stream_length || !PeerOpen() || !WriteAll(piece)) {
          return ok = false;
        }
        sent += static_cast<int64_t>(piece.size());
        return true;
      });
      return ok && sent == res.stream_length;
    }
    if (res.stream) {
      head += "Transfer-Encoding: chunked\r\n\r\n";
      if (!WriteAll(head)) return false;
      if (head_only) return true;
      bool ok = true;
      res.stream([&](std::string_view piece) {
        if (!ok) return false;
        // An empty piece asks whether the client is still there.
        if (piece.empty()) return ok = PeerOpen();
        char size[24];
        int len = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        std::string out(size, static_cast<size_t>(len));
        out.append(piece);
        out += "\r\n";
        if (!PeerOpen() || !WriteAll(out)) return ok = false;
        return true;
      });
      return ok && WriteAll("0\r\n\r\n");
    }
    if (!bodiless) head += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
    head += "\r\n";
    if (!head_only && !bodiless) head += res.body;
    return WriteAll(head);
  }

  // ---- on the strand ----

  // An answer of the HTTP layer's own; end: the connection ends after it.
  void Answer(std::string text, bool end) {
    SetPhase(kBusy);
    out_ = std::move(text);
    Arm(Clock::now() + core_.opts.write_timeout);
    asio::async_write(sock_, asio::buffer(out_), [self = shared_from_this(), end](const error_code& ec, size_t) {
      self->Disarm();
      if (ec || !end) return self->Close();
      self->Linger(kLingerRefusedBytes);
    });
  }

  void Linger(int64_t most = kLingerBytes) {
    SetPhase(kClosing);
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec || core_.stopping || evicted_) return Close();
    linger_until_ = Clock::now() + kLinger;
    linger_bytes_ = 0;
    linger_most_ = most;
    buf_.consume(buf_.size());
    piece_.resize(kPiece);
    Drain();
  }

  void Drain() {
    auto now = Clock::now();
    if (now >= linger_until_ || linger_bytes_ >= linger_most_) return Close();
    Arm(std::min(linger_until_, now + kLingerQuiet));
    sock_.async_read_some(asio::buffer(piece_), [self = shared_from_this()](const error_code& ec, size_t n) {
      self->Disarm();
      if (ec || n == 0) return self->Close();
      self->linger_bytes_ += static_cast<int64_t>(n);
      self->Drain();
    });
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    core_.budget.Release(key_);
    SetPhase(kClosing);
    Disarm();
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }

  Core& core_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  beast::flat_buffer buf_{core_.opts.max_head};
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  std::string peer_ip_;
  int peer_port_ = 0;
  std::vector<char> piece_;
  std::string pre_;  // body read before its handler ran, not yet given to it
  std::string out_;
  uint64_t gen_ = 0;
  bool timed_out_ = false;
  std::atomic<bool> evicted_{false};  // read by the worker too
  bool closed_ = false;
  bool serving_ = false;  // a worker has the request
  size_t served_ = 0;
  // The request being read or served.
  BodyMode mode_ = BodyMode::kNone;
  bool keep_ = true;
  bool expect_ = false;
  bool continued_ = false;
  bool chunked_ = false;
  bool framing_bad_ = false;
  std::optional<int64_t> length_;
  int64_t body_bytes_ = 0;
  std::optional<BodyPace> pace_;
  std::string framing_text_;  // the answer to framing refused for its amount
  bool over_budget_ = false;  // the read-ahead budget needs this body's room
  size_t taken_ = 0;          // of the read-ahead budget, by the body being read
  std::function<void(std::uint64_t, beast::string_view, error_code&)> on_chunk_;
  const BodyBudget::Key key_;
  base::Error body_err_;  // why reading the body failed
  Clock::time_point linger_until_;
  int64_t linger_bytes_ = 0;
  int64_t linger_most_ = kLingerBytes;
  // For the table (read under its lock from the network thread).
  std::list<Conn*>::iterator it_ GUARDED_BY(core_.table_mu);
  bool listed_ GUARDED_BY(core_.table_mu) = false;
  bool evicting_ GUARDED_BY(core_.table_mu) = false;
  std::atomic<int> phase_{kWaiting};
  std::atomic<int64_t> since_{Nanos(Clock::now())};
  std::atomic<int64_t> abytes_{0};
};

// The connection to give way for a new one. Those lingering after their answer
// first, then the one that has waited longest for a request (or within its head),
// then the body arriving slowest before its handler has seen it.
Conn* ChooseVictim(Core& c) REQUIRES(c.table_mu) {
  Conn* closing = nullptr;
  Conn* waiting = nullptr;
  Conn* slow = nullptr;
  double slow_rate = 0;
  const int64_t now = Nanos(Clock::now());
  for (Conn* conn : c.conns) {
    conn->InTableOf(c);
    if (conn->Evicting()) continue;
    switch (conn->CurrentPhase()) {
      case Conn::kClosing:
        if (!closing) closing = conn;
        break;
      case Conn::kWaiting:
        if (!waiting || conn->Since() < waiting->Since()) waiting = conn;
        break;
      case Conn::kBody: {
        double secs = std::max<double>(1e-3, static_cast<double>(now - conn->Since()) / 1e9);
        double rate = static_cast<double>(conn->BodyBytes()) / secs;
        if (!slow || rate < slow_rate) {
          slow = conn;
          slow_rate = rate;
        }
        break;
      }
      case Conn::kBusy:
        break;
    }
  }
  return closing ? closing : waiting ? waiting : slow;
}

// Marks one connection to give way; false when every one is being served. The
// victim may be on its way out: alive is set only for a live one, which the caller
// tells to go (and lets go of) once it has let the table go, since the victim's last
// hold would leave the table, which needs the lock.
bool MarkVictim(Core& c, std::shared_ptr<Conn>& alive) REQUIRES(c.table_mu) {
  Conn* victim = ChooseVictim(c);
  if (!victim) return false;
  victim->InTableOf(c);
  victim->MarkEvicting();
  ++c.evicting;
  alive = victim->weak_from_this().lock();
  return true;
}

void Admit(Core& c, tcp::socket sock) {
  auto conn = std::make_shared<Conn>(c, std::move(sock));
  bool room = true;
  std::shared_ptr<Conn> victim;
  {
    base::MutexLock lock(c.table_mu);
    if (c.conns.size() - c.evicting >= c.cap.load()) room = MarkVictim(c, victim);
    c.conns.push_back(conn.get());
    conn->InTableOf(c);
    conn->List(std::prev(c.conns.end()));
  }
  if (victim) victim->Evict();
  if (room) {
    conn->Start();
  } else {
    conn->Turn503();
  }
}

bool OutOfSockets(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == std::errc::too_many_files_open_in_system || ec == asio::error::no_memory;
}

void Accept(Core& c) {
  c.acceptor.async_accept(asio::make_strand(c.ioc), [&c](const error_code& ec, tcp::socket sock) {
    if (c.stopping || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of sockets: the system allows fewer connections than the cap, so the cap
      // comes down below those open, and enough of them make room for the next few
      // accepts. Either way, the next accept comes after a short pause rather than in
      // a busy loop.
      const bool short_of_sockets = OutOfSockets(ec);
      if (short_of_sockets) {
        std::vector<std::shared_ptr<Conn>> victims;
        {
          base::MutexLock lock(c.table_mu);
          const size_t open = c.conns.size() - c.evicting;
          const size_t lowered = open > 2 * kShortMargin ? open - kShortMargin : std::max<size_t>(1, open / 2);
          if (lowered < c.cap.load()) c.cap = lowered;
          for (size_t i = 0; i < kShortMargin; ++i) {
            std::shared_ptr<Conn> victim;
            if (!MarkVictim(c, victim)) break;
            if (victim) victims.push_back(std::move(victim));
          }
        }
        for (auto& v : victims) v->Evict();
      }
      c.retry.expires_after(short_of_sockets ? kShortRetry : std::chrono::milliseconds(20));
      c.retry.async_wait([&c](const error_code& e) {
        if (!e && !c.stopping) Accept(c);
      });
      return;
    }
    Admit(c, std::move(sock));
    // The rest of a burst is taken at once, without a round through the reactor each
    // (non-blocking only meanwhile: asynchronous accepts would fail with would-block).
    error_code mode;
    c.acceptor.non_blocking(true, mode);
    for (int i = 0; i < kAcceptBurst && !c.stopping && !mode; ++i) {
      error_code more;
      tcp::socket next = c.acceptor.accept(asio::make_strand(c.ioc), more);
      if (more) break;
      Admit(c, std::move(next));
    }
    c.acceptor.non_blocking(false, mode);
    Accept(c);
  });
}

}  // namespace serving

struct HTTPServer::Impl {
  Impl(const ListenOptions& o, HandlerFunc h) : core(o, std::move(h)) {}
  serving::Core core;
  int port = 0;
  base::Mutex mu;
  bool serving GUARDED_BY(mu) = false;
  bool stopped GUARDED_BY(mu) = false;
  // Shutdown's limit passed with handlers still running: Serve hands the network
  // thread over to a thread of its own that runs it for them.
  bool abandoned GUARDED_BY(mu) = false;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard GUARDED_BY(mu);
};

HTTPServer::HTTPServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HTTPServer::~HTTPServer() {
  try {
    Shutdown();
  } catch (const std::exception& e) {
    // Only a failing lock or thread join gets here; the process is past saving then.
    std::fprintf(stderr, "api: stopping the HTTP server failed: %s\n", e.what());
  }
}

base::Result<std::unique_ptr<HTTPServer>> HTTPServer::Listen(const std::string& host, int port, HandlerFunc handler,
                                                             ListenOptions opts) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  if (opts.max_connections <= 0) opts.max_connections = ConnectionCap(platform::RaiseOpenFileLimit());
  auto impl = std::make_shared<Impl>(opts, std::move(handler));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  impl->core.ctx = ctx;
  impl->core.cancel = cancel;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return base::Fail("listen on " + host + ": not an IP address");
  tcp::endpoint at(addr, static_cast<uint16_t>(port));
  auto& acc = impl->core.acceptor;
  acc.open(at.protocol(), ec);
  if (ec) return base::Fail("listen on " + host + ": " + ec.message());
  // A second service must not bind the same port and take part of its connections:
  // the preferred port fails over to a free one instead.
  platform::ListenExclusively(static_cast<std::intptr_t>(acc.native_handle()));
  acc.bind(at, ec);
  if (ec) {
    if (port == 0) return base::Fail("listen on " + host + ": no free port");
    return base::Fail("listen on " + host + ":" + std::to_string(port) + ": address not available or in use");
  }
  acc.listen(serving::kListenQueue, ec);
  if (ec) return base::Fail("listen on " + host + ":" + std::to_string(port) + ": address not available or in use");
  impl->port = acc.local_endpoint(ec).port();
  if (ec || impl->port <= 0) return base::Fail("listen on " + host + ": no free port");
  return std::unique_ptr<HTTPServer>(new HTTPServer(std::move(impl)));
}

base::Result<std::unique_ptr<HTTPServer>> HTTPServer::ListenLoopback(int preferred_port, HandlerFunc handler,
                                                                     ListenOptions opts) {
  if (preferred_port > 0) {
    auto s = Listen("127.0.0.1", preferred_port, handler, opts);
    if (s) return s;
  }
  return Listen("127.0.0.1", 0, std::move(handler), opts);
}

int HTTPServer::Port() const { return impl_->port; }

base::Status HTTPServer::Serve() {
  auto& core = impl_->core;
  {
    // A Shutdown that came first wins: serving would otherwise start after the stop
    // and block for ever.
    base::MutexLock lock(impl_->mu);
    if (impl_->stopped || impl_->serving) return base::Ok();
    impl_->serving = true;
    impl_->guard.emplace(core.ioc.get_executor());
  }
  serving::Accept(core);
  try {
    core.ioc.run();
  } catch (const std::exception& e) {
    return base::Fail(std::string("serve HTTP: the listener failed: ") + e.what());
  }
  bool abandoned = false;
  {
    base::MutexLock lock(impl_->mu);
    abandoned = impl_->abandoned;
  }
  if (abandoned) {
    // The requests left running still read and write through the network thread, and
    // use the server's state until they end. A thread of their own runs it for them and
    // holds the server until the last has ended, however long after the stop that is;
    // the service does not wait for it.
    auto runner = [impl = impl_] {
      auto& core = impl->core;
      core.ioc.restart();
      try {
        // The network's work, in turns with a look at whether the last request ended.
        while (!core.pool.Shutdown(std::chrono::steady_clock::now())) core.ioc.run_for(std::chrono::milliseconds(20));
        {
          base::MutexLock lock(impl->mu);
          impl->guard.reset();
        }
        core.ioc.run();
      } catch (const std::exception&) {
        // Nothing is left to report to: the stop has gone on without these requests.
      }
    };
    try {
      std::thread(std::move(runner)).detach();
    } catch (const std::system_error&) {
      // No thread to be had: the server's state is kept for good rather than freed
      // under the requests that still use it.
      new std::shared_ptr<Impl>(impl_);  // NOLINT(cppcoreguidelines-owning-memory): kept on purpose
    }
  }
  return base::Ok();
}

void HTTPServer::Shutdown(std::chrono::milliseconds limit) {
  if (!impl_) return;
  auto& core = impl_->core;
  {
    base::MutexLock lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  if (core.cancel) core.cancel();
  core.stopping = true;
  boost::asio::post(core.ioc, [&core] {
    boost::system::error_code ec;
    core.acceptor.close(ec);
    core.retry.cancel();
    std::vector<std::shared_ptr<serving::Conn>> all;
    {
      base::MutexLock lock(core.table_mu);
      for (auto* c : core.conns) {
        if (auto alive = c->weak_from_this().lock()) all.push_back(std::move(alive));
      }
    }
    for (auto& c : all) c->Evict();
  });
  // The requests in progress finish (their writes go through the network thread,
  // which runs until they have), then the network thread's work runs out.
  std::optional<std::chrono::steady_clock::time_point> until;
  if (limit != std::chrono::milliseconds::max()) until = std::chrono::steady_clock::now() + limit;
  if (core.pool.Shutdown(until)) {
    base::MutexLock lock(impl_->mu);
    impl_->guard.reset();
    return;
  }
  // The limit has passed: Serve returns now and leaves the requests still running
  // to finish on their own.
  {
    base::MutexLock lock(impl_->mu);
    impl_->abandoned = true;
  }
  core.ioc.stop();
}

}  // namespace velqor::api
