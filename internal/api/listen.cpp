#include "internal/api/listen.h"

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/strings.h"
#include "internal/platform/memory.h"
#include "internal/platform/net.h"

namespace velqor::api {

namespace {

// The multipart form reader of the HTTP library would consume a form body before
// our handlers see it; the API wants the raw bytes (signatures cover them), so the
// content type travels under this name until the request is built.
constexpr const char* kHiddenContentType = "X-VQ-Internal-Content-Type";

// Ends the connection being served by this thread once its answer is out.
void CloseAfterAnswer();

Request MakeRequest(const httplib::Request& hr, const base::Context& ctx) {
  Request req;
  req.method = hr.method;
  req.path = hr.path;
  req.remote_addr = hr.remote_addr;
  req.remote_port = hr.remote_port;
  req.ctx = ctx;
  std::string target = hr.target;
  // An absolute-form target ("http://host/path") signs and routes by its path.
  if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) {
    size_t slash = target.find('/', target.find("//") + 2);
    size_t q = target.find('?', target.find("//") + 2);
    if (slash == std::string::npos || (q != std::string::npos && q < slash)) {
      target = "/" + (q == std::string::npos ? std::string() : target.substr(q));
    } else {
      target = target.substr(slash);
    }
  }
  size_t q = target.find('?');
  req.raw_path = target.substr(0, q);
  if (q != std::string::npos) {
    req.has_query = true;
    req.raw_query = target.substr(q + 1);
  }
  for (const auto& [k, v] : hr.headers) {
    if (k == kHiddenContentType) {
      req.headers.Add("Content-Type", v);
    } else {
      req.headers.Add(k, v);
    }
  }
  return req;
}

std::optional<int64_t> ContentLength(const httplib::Request& hr) {
  if (!hr.has_header("Content-Length")) return std::nullopt;
  try {
    return static_cast<int64_t>(std::stoll(hr.get_header_value("Content-Length")));
  } catch (...) {
    return std::nullopt;
  }
}

bool SameName(const std::string& a, const char* b) { return base::EqualFoldASCII(a, b); }

void Deliver(Request& req, Response& res, httplib::Response& hr) {
  hr.status = res.status;
  std::string content_type;
  for (const auto& [k, v] : res.headers.All()) {
    if (SameName(k, "Content-Type")) {
      content_type = v;
      continue;
    }
    // The library writes the length of what it sends; a handler's own copy would
    // be a second Content-Length header.
    if (SameName(k, "Content-Length")) continue;
    hr.headers.emplace(k, v);
  }
  // A body left unread (or cut at its limit) would be read as the next request.
  if (res.close || !req.BodyDone()) {
    hr.set_header("Connection", "close");
    CloseAfterAnswer();
  }
  if (res.stream && res.stream_length >= 0) {
    auto stream = std::move(res.stream);
    auto ran = std::make_shared<bool>(false);
    hr.set_content_provider(static_cast<size_t>(res.stream_length),
                            content_type.empty() ? "text/plain; charset=utf-8" : content_type,
                            [stream, ran](size_t, size_t, httplib::DataSink& sink) {
                              // One run writes the whole length; a second call means it fell short, and
                              // the connection is dropped rather than padded.
                              if (*ran) return false;
                              *ran = true;
                              bool ok = true;
                              stream([&sink, &ok](std::string_view piece) {
                                if (!sink.is_writable()) return ok = false;
                                return ok = sink.write(piece.data(), piece.size());
                              });
                              return ok;
                            });
    return;
  }
  if (res.stream) {
    auto stream = std::move(res.stream);
    hr.set_chunked_content_provider(content_type.empty() ? "text/plain; charset=utf-8" : content_type,
                                    [stream](size_t, httplib::DataSink& sink) {
                                      stream([&sink](std::string_view piece) {
                                        if (!sink.is_writable()) return false;
                                        return sink.write(piece.data(), piece.size());
                                      });
                                      sink.done();
                                      return true;
                                    });
    return;
  }
  if (!content_type.empty()) hr.set_header("Content-Type", content_type);
  hr.body = std::move(res.body);
}

// The HTTP library never reads the body of a GET, HEAD or OPTIONS request; left on
// the connection, it would be taken for the next request. Such a body is refused
// unread (a signed route answers 413) and the answer closes the connection.
bool BodyLeftUnread(const httplib::Request& hr) {
  if (hr.method != "GET" && hr.method != "HEAD" && hr.method != "OPTIONS") return false;
  if (hr.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos) return true;
  auto length = ContentLength(hr);
  return length && *length > 0;
}

// The HTTP library runs each connection as one task, from its first request to its
// close. This queue gives each task a worker thread of its own, up to a bound, so
// that clients that are slow to send (or never finish) do not hold up the others;
// tasks past the bound wait for a worker. Workers start on demand and end after an
// idle spell, and once the server has been quiet for a moment after its last busy
// task, the memory freed by the requests goes back to the system, so a burst leaves
// neither threads nor heap behind. Not after every task: giving memory back unmaps
// pages and flushes every CPU's address cache, which stalls the whole process, and
// one request after another (a client asking again and again) would pay it each time.
class WorkerPool : public httplib::TaskQueue {
 public:
  WorkerPool(size_t max, std::chrono::milliseconds idle) : max_(max < 1 ? 1 : max), idle_time_(idle) {}
  ~WorkerPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::list<std::jthread> ended;
    {
      std::lock_guard<std::mutex> lock(mu_);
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
  }

  void shutdown() override {
    std::list<std::jthread> all;
    {
      // Workers finish the queued connections first, then each moves itself to ended_.
      std::unique_lock<std::mutex> lock(mu_);
      stopping_ = true;
      cv_.notify_all();
      left_.wait(lock, [&] { return workers_.empty(); });
      all.splice(all.end(), ended_);
    }
    all.clear();  // joins
  }

 private:
  void Work(std::list<std::jthread>::iterator self) {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (jobs_.empty()) {
        if (stopping_) break;
        ++waiting_;
        // The worker that finished the last busy task waits for the quiet moment first.
        const bool trim = trim_pending_;
        bool got = cv_.wait_for(lock, trim ? std::min(kTrimAfter, idle_time_) : idle_time_,
                                [&] { return !jobs_.empty() || stopping_; });
        --waiting_;
        if (got) continue;
        if (trim) {
          if (trim_pending_ && busy_ == 0 && jobs_.empty()) {
            trim_pending_ = false;
            lock.unlock();
            platform::ReleaseFreeMemory();
            lock.lock();
          }
          continue;  // then an idle spell of its own
        }
        break;  // idle long enough: let the thread go
      }
      std::function<void()> fn = std::move(jobs_.front());
      jobs_.pop_front();
      ++busy_;
      lock.unlock();
      fn();
      fn = nullptr;  // its captures go before the memory is trimmed
      lock.lock();
      if (--busy_ == 0 && jobs_.empty()) trim_pending_ = true;
    }
    ended_.splice(ended_.end(), workers_, self);
    left_.notify_all();
  }

  const size_t max_;
  const std::chrono::milliseconds idle_time_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable left_;
  std::deque<std::function<void()>> jobs_;
  std::list<std::jthread> workers_;
  std::list<std::jthread> ended_;  // workers that left, still to be joined
  size_t waiting_ = 0;
  size_t busy_ = 0;
  bool stopping_ = false;
  bool trim_pending_ = false;  // the last busy task ended; memory goes back after kTrimAfter of quiet
  static constexpr std::chrono::milliseconds kTrimAfter{1000};
};

// The library listens with a queue of five; a burst of a few hundred connections
// (or as many slow ones) would then make new clients wait seconds to connect.
// Windows keeps the length of a socket's first listen, which the library makes with
// CPPHTTPLIB_LISTEN_BACKLOG (set to this value for the server's build).
constexpr int kListenQueue = 1024;
static_assert(kListenQueue == CPPHTTPLIB_LISTEN_BACKLOG);

using Clock = std::chrono::steady_clock;

class Conn;

// The connection whose request this thread is serving, so that an answer can ask for
// the connection to end after it.
thread_local Conn* current_conn = nullptr;

// One client connection, read through its own buffer for as long as it is open: bytes
// that came with one request (a pipelined next request) stay for the next. It holds
// each request to its limits: the head to its size and time from its first byte, the
// body to the server's largest size and a minimum rate. A head over its limit is
// answered 431 and a head that is too slow is dropped without an answer; either way,
// and after any refusal, the connection ends.
class Conn final : public httplib::Stream {
 public:
  Conn(socket_t sock, const ListenOptions& o) : sock_(sock), o_(o) {
    peer_ = platform::SocketAddress(static_cast<intptr_t>(sock), false);
  }

  const std::string& PeerIP() const { return peer_.ip; }

  // Ends the connection from another thread: its waits return and it closes.
  void Evict() {
    evicted_ = true;
    platform::ShutdownSocket(static_cast<intptr_t>(sock_), true);
  }
  bool Evicted() const { return evicted_; }

  // Waits up to the keep-alive time for the next request's first byte.
  bool AwaitRequest(const std::function<bool()>& stopping) {
    if (off_ < in_.size()) return true;
    auto until = Clock::now() + o_.keep_alive;
    for (;;) {
      if (evicted_ || stopping()) return false;
      auto now = Clock::now();
      if (now >= until) return false;
      int r = Wait(false, std::min<Clock::duration>(until - now, kSlice));
      if (r < 0) return false;
      if (r > 0) return true;
    }
  }

  void BeginHead() {
    phase_ = Phase::Head;
    head_bytes_ = 0;
    head_until_ = Clock::now() + o_.head_timeout;
    status_ = 0;
  }

  // The head is complete: what follows is the body.
  void BeginBody(const httplib::Request& req) {
    phase_ = Phase::Body;
    body_start_ = Clock::now();
    body_bytes_ = 0;
    if (req.has_header("Content-Length")) {
      try {
        if (std::stoll(req.get_header_value("Content-Length")) > o_.max_body) Refuse();
      } catch (...) {
        // A malformed length is the library's to refuse.
      }
    }
  }

  // A body left unread or refused: the answer goes out, then the connection ends.
  void CloseAfter() { end_ = true; }
  void Refuse() {
    refuse_body_ = true;
    end_ = true;
  }

  // After the library has handled one request: whether the connection may carry
  // another. A head over its limit gets its answer here.
  bool FinishRequest(bool ok) {
    phase_ = Phase::Idle;
    if (head_too_large_) {
      hold_writes_ = false;
      static constexpr std::string_view kAnswer =
          "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
      WriteAll(kAnswer);
      end_ = true;
      return false;
    }
    if (head_timed_out_ || !ok || end_) return false;
    // The library's own refusals (a malformed request, a body past its limit) leave the
    // rest of the input unknown.
    if (status_ == 400 || status_ == 408 || status_ == 413 || status_ == 414 || status_ == 431) {
      end_ = true;
      return false;
    }
    return true;
  }

  // Refuses a connection before its first request.
  void Turn503() {
    static constexpr std::string_view kAnswer =
        "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    WriteAll(kAnswer);
    end_ = true;
  }

  // After a refusal the client may still be sending: closing with its bytes unread
  // resets the connection, which can lose the answer on its way, and a client that
  // sees the connection end while it sends may give up without reading the answer.
  // So the answer is ended first (the client reads it and the end after it), then what
  // still comes is dropped, unparsed, until the client stops sending, up to a short
  // time and a bound: a body of a few megabytes that a client sends whole before it
  // reads the answer still gets its answer, and a huge one costs no more than that.
  void Close() {
    if (end_ && !evicted_) {
      platform::ShutdownSocket(static_cast<intptr_t>(sock_), false);
      auto until = Clock::now() + kLinger;
      size_t dropped = 0;
      char buf[4096];
      while (dropped < kLingerBytes) {
        auto now = Clock::now();
        if (now >= until || Wait(false, std::min<Clock::duration>(until - now, kLingerQuiet)) <= 0) break;
        auto n = httplib::detail::read_socket(sock_, buf, sizeof buf, 0);
        if (n <= 0) break;
        dropped += static_cast<size_t>(n);
      }
    }
    platform::ShutdownSocket(static_cast<intptr_t>(sock_), true);
    httplib::detail::close_socket(sock_);
  }

  bool is_readable() const override { return off_ < in_.size() || Wait(false, o_.read_timeout) > 0; }
  // Also false once the client has closed its end, so that a long answer stops early.
  bool is_writable() const override { return !evicted_ && Wait(true, o_.write_timeout) > 0 && PeerOpen(); }

  ssize_t read(char* ptr, size_t size) override {
    if (refuse_body_ && phase_ == Phase::Body) return -1;
    if (off_ >= in_.size()) {
      auto n = Fill();
      if (n <= 0) return n;
    }
    size_t n = std::min(size, in_.size() - off_);
    if (phase_ == Phase::Head) {
      if (head_bytes_ + n > o_.max_head) {
        head_too_large_ = true;
        hold_writes_ = true;
        return -1;
      }
      head_bytes_ += n;
    } else if (phase_ == Phase::Body) {
      if (body_bytes_ + static_cast<int64_t>(n) > o_.max_body) {
        Refuse();
        return -1;
      }
      body_bytes_ += static_cast<int64_t>(n);
    }
    std::memcpy(ptr, in_.data() + off_, n);
    off_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    // The library's own answer to a head cut off by our limits is held back: the
    // connection gets ours, or none.
    if (hold_writes_) return static_cast<ssize_t>(size);
    NoteStatus(std::string_view(ptr, size));
    if (Wait(true, o_.write_timeout) <= 0) return -1;
    return httplib::detail::send_socket(sock_, ptr, size, 0);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = peer_.ip;
    port = peer_.port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    auto end = platform::SocketAddress(static_cast<intptr_t>(sock_), true);
    ip = end.ip;
    port = end.port;
  }
  socket_t socket() const override { return sock_; }

 private:
  enum class Phase { Idle, Head, Body };
  // Waits are cut into slices so that an eviction is seen even where shutting a socket
  // down does not wake a thread waiting on it.
  static constexpr std::chrono::milliseconds kSlice{250};
  static constexpr std::chrono::milliseconds kLinger{2000};
  static constexpr std::chrono::milliseconds kLingerQuiet{200};
  static constexpr size_t kLingerBytes = 8 << 20;

  bool PeerOpen() const {
    if (Wait(false, Clock::duration::zero()) <= 0) return true;
    char c;
    return httplib::detail::read_socket(sock_, &c, 1, MSG_PEEK) > 0;
  }

  int Wait(bool for_write, Clock::duration d) const {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(d);
    return platform::WaitSocket(static_cast<intptr_t>(sock_), for_write, ms);
  }

  // Reads what the socket has into the buffer, waiting no longer than the read time
  // and the request's own limits allow.
  ssize_t Fill() {
    auto now = Clock::now();
    auto until = now + o_.read_timeout;
    if (phase_ == Phase::Head) {
      until = std::min(until, head_until_);
    } else if (phase_ == Phase::Body && o_.min_body_rate > 0) {
      // Each byte is due by the time the minimum rate would have brought it.
      auto due = body_start_ + o_.body_grace + std::chrono::milliseconds((body_bytes_ + 1) * 1000 / o_.min_body_rate);
      until = std::min(until, due);
    }
    for (;;) {
      if (evicted_) return -1;
      now = Clock::now();
      if (now >= until) break;
      int r = Wait(false, std::min<Clock::duration>(until - now, kSlice));
      if (r < 0) return -1;
      if (r == 0) continue;
      in_.resize(kReadSize);
      off_ = 0;
      auto n = httplib::detail::read_socket(sock_, in_.data(), in_.size(), 0);
      in_.resize(n > 0 ? static_cast<size_t>(n) : 0);
      return n;
    }
    if (phase_ == Phase::Head) {
      head_timed_out_ = true;
      hold_writes_ = true;
    }
    return -1;
  }

  void NoteStatus(std::string_view out) {
    if (status_ != 0 || !out.starts_with("HTTP/1.") || out.size() < 12) return;
    int code = 0;
    for (char c : out.substr(9, 3)) code = code * 10 + (c - '0');
    if (code != 100) status_ = code;  // an interim answer comes before the real one
  }

  void WriteAll(std::string_view data) {
    while (!data.empty()) {
      if (Wait(true, o_.write_timeout) <= 0) return;
      auto n = httplib::detail::send_socket(sock_, data.data(), data.size(), 0);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  static constexpr size_t kReadSize = 16 << 10;
  const socket_t sock_;
  const ListenOptions& o_;
  platform::SocketEnd peer_;
  std::string in_;
  size_t off_ = 0;
  Phase phase_ = Phase::Idle;
  size_t head_bytes_ = 0;
  Clock::time_point head_until_;
  Clock::time_point body_start_;
  int64_t body_bytes_ = 0;
  int status_ = 0;
  bool head_too_large_ = false;
  bool head_timed_out_ = false;
  bool hold_writes_ = false;
  bool refuse_body_ = false;  // reading the body fails at once
  bool end_ = false;          // the connection ends after this answer
  std::atomic<bool> evicted_{false};
};

void CloseAfterAnswer() {
  if (current_conn) current_conn->CloseAfter();
}

// The open connections of each peer address, for the cap on connections per client.
class ConnTable {
 public:
  explicit ConnTable(int cap) : cap_(cap < 1 ? 1 : static_cast<size_t>(cap)) {}

  // Registers a new connection. At the cap, the address's connection that has waited
  // longest for a request gives way; when none is waiting, the new one is refused.
  bool Admit(Conn& c) {
    std::lock_guard<std::mutex> lock(mu_);
    auto& list = by_addr_[c.PeerIP()];
    size_t live = 0;
    Entry* oldest = nullptr;
    for (auto& e : list) {
      if (e.conn->Evicted()) continue;
      ++live;
      if (e.waiting && (!oldest || e.since < oldest->since)) oldest = &e;
    }
    if (live >= cap_) {
      if (!oldest) return false;
      oldest->conn->Evict();
    }
    list.push_back(Entry{&c, true, Clock::now()});
    return true;
  }

  void Leave(Conn& c) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = by_addr_.find(c.PeerIP());
    if (it == by_addr_.end()) return;
    it->second.remove_if([&](const Entry& e) { return e.conn == &c; });
    if (it->second.empty()) by_addr_.erase(it);
  }

  // Waiting: between requests or within a head; busy from a complete head to its answer.
  void SetWaiting(Conn& c, bool waiting) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = by_addr_.find(c.PeerIP());
    if (it == by_addr_.end()) return;
    for (auto& e : it->second) {
      if (e.conn != &c) continue;
      if (waiting && !e.waiting) e.since = Clock::now();
      e.waiting = waiting;
    }
  }

 private:
  struct Entry {
    Conn* conn;
    bool waiting;
    Clock::time_point since;
  };
  const size_t cap_;
  std::mutex mu_;
  std::map<std::string, std::list<Entry>> by_addr_;
};

// The library's server with its listening socket in reach, serving each connection
// through a Conn instead of the library's own loop, which reads each request through a
// fresh buffer (losing a pipelined request), lets a head grow without bound, reads a
// refused body as if it were the next request and restarts its read time with every
// byte.
class LibServer : public httplib::Server {
 public:
  explicit LibServer(ListenOptions opts) : opts_(opts), table_(opts_.max_per_client) {}
  intptr_t Socket() const { return static_cast<intptr_t>(svr_sock_.load()); }

 private:
  bool process_and_close_socket(socket_t sock) override {
    Conn conn(sock, opts_);
    if (!table_.Admit(conn)) {
      conn.Turn503();
      conn.Close();
      return false;
    }
    current_conn = &conn;
    auto stopping = [this] { return svr_sock_ == INVALID_SOCKET; };
    bool ok = true;
    for (size_t served = 0; served < kMaxRequests; ++served) {
      table_.SetWaiting(conn, true);
      if (!conn.AwaitRequest(stopping)) break;
      conn.BeginHead();
      bool closed = false;
      ok = process_request(conn, served + 1 == kMaxRequests, closed, [&](httplib::Request& req) {
        table_.SetWaiting(conn, false);
        conn.BeginBody(req);
      });
      if (!conn.FinishRequest(ok) || closed) break;
    }
    current_conn = nullptr;
    table_.Leave(conn);
    conn.Close();
    return ok;
  }

  static constexpr size_t kMaxRequests = 1000;
  const ListenOptions opts_;
  ConnTable table_;
};

}  // namespace

struct HTTPServer::Impl {
  explicit Impl(const ListenOptions& o) : http(std::make_unique<LibServer>(o)) {}
  // A LibServer, held by its library type: a field of this file's own type would
  // give the class a part with internal linkage.
  std::unique_ptr<httplib::Server> http;
  int port = 0;
  base::Context ctx;
  base::CancelFunc cancel;
  std::mutex mu;
  std::atomic<bool> serving{false};
};

HTTPServer::HTTPServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HTTPServer::~HTTPServer() { Shutdown(); }

base::Result<std::unique_ptr<HTTPServer>> HTTPServer::Listen(const std::string& host, int port, HandlerFunc handler,
                                                             ListenOptions opts) {
  auto impl = std::make_unique<Impl>(opts);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  impl->ctx = ctx;
  impl->cancel = cancel;
  auto& http = *impl->http;
  size_t threads = static_cast<size_t>(opts.threads);
  auto idle = opts.idle_worker;
  http.new_task_queue = [threads, idle] { return new WorkerPool(threads, idle); };
  // The accepted sockets' own send and receive limits; each connection's loop keeps
  // the keep-alive and request limits.
  http.set_read_timeout(opts.read_timeout);
  http.set_write_timeout(opts.write_timeout);
  // Headers and body go out in separate writes; without this each answer waits for
  // the peer's delayed acknowledgement.
  http.set_tcp_nodelay(true);
  // The library's default lets a second service bind the same port and take part of
  // its connections; the preferred port must fail over to a free one instead.
  http.set_socket_options([](socket_t sock) { platform::ListenExclusively(static_cast<std::intptr_t>(sock)); });
  http.set_payload_max_length(static_cast<size_t>(opts.max_body));
  auto h = std::make_shared<HandlerFunc>(std::move(handler));
  base::Context req_ctx = ctx;
  http.set_pre_routing_handler([h, req_ctx](const httplib::Request& hr, httplib::Response& out) {
    // The request object is ours for the whole exchange; only its header table and
    // parsed ranges change, before the library looks at the body.
    auto& r = const_cast<httplib::Request&>(hr);
    auto it = r.headers.find("Content-Type");
    if (it != r.headers.end() && it->second.rfind("multipart/form-data", 0) == 0) {
      std::string v = it->second;
      r.headers.erase(it);
      r.headers.emplace(kHiddenContentType, v);
    }
    // Byte ranges are the file server's business, never the library's.
    r.ranges.clear();
    if (BodyLeftUnread(hr)) {
      Request req = MakeRequest(hr, req_ctx);
      req.SetBody([](const std::function<bool(const char*, size_t)>&) { return false; }, ContentLength(hr));
      Response res;
      (*h)(req, res);
      Deliver(req, res, out);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  auto plain = [h, req_ctx](const httplib::Request& hr, httplib::Response& out) {
    Request req = MakeRequest(hr, req_ctx);
    req.SetBodyText(hr.body);
    Response res;
    (*h)(req, res);
    Deliver(req, res, out);
  };
  auto with_reader = [h, req_ctx](const httplib::Request& hr, httplib::Response& out,
                                  const httplib::ContentReader& reader) {
    Request req = MakeRequest(hr, req_ctx);
    auto length = ContentLength(hr);
    bool chunked = hr.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
    if (!length && !chunked) length = 0;
    req.SetBody(
        [&reader](const std::function<bool(const char*, size_t)>& sink) {
          return reader([&sink](const char* data, size_t n) { return sink(data, n); });
        },
        length);
    Response res;
    (*h)(req, res);
    req.Discard();
    Deliver(req, res, out);
  };
  http.Get(".*", plain);
  http.Options(".*", plain);
  http.Post(".*", with_reader);
  http.Put(".*", with_reader);
  http.Patch(".*", with_reader);
  http.Delete(".*", with_reader);

  if (port == 0) {
    int got = http.bind_to_any_port(host);
    if (got <= 0) return base::Fail("listen on " + host + ": no free port");
    impl->port = got;
  } else {
    if (!http.bind_to_port(host, port)) {
      return base::Fail("listen on " + host + ":" + std::to_string(port) + ": address not available or in use");
    }
    impl->port = port;
  }
  if (auto st = platform::SetListenBacklog(static_cast<LibServer&>(http).Socket(), kListenQueue); !st)
    return base::Fail(st.error());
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
  {
    // A Shutdown that came first wins: serving would otherwise start after the stop
    // and block for ever.
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->ctx.Done()) return base::Ok();
    impl_->serving = true;
  }
  bool ok = impl_->http->listen_after_bind();
  impl_->serving = false;
  if (!ok && !impl_->ctx.Done()) return base::Fail("serve HTTP: the listener failed");
  return base::Ok();
}

void HTTPServer::Shutdown() {
  if (!impl_) return;
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (impl_->cancel) impl_->cancel();
  // Serve may be between its start and the library's accept loop; a stop in that
  // gap would be lost, so wait until the loop runs (or Serve gave up) first.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (impl_->serving && !impl_->http->is_running() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  impl_->http->stop();
}

}  // namespace velqor::api
