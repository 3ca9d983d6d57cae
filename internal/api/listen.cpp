#include "internal/api/listen.h"

#include <httplib.h>

#include <strings.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/platform/net.h"

namespace velqor::api {

namespace {

// The multipart form reader of the HTTP library would consume a form body before
// our handlers see it; the API wants the raw bytes (signatures cover them), so the
// content type travels under this name until the request is built.
constexpr const char* kHiddenContentType = "X-VQ-Internal-Content-Type";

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

bool SameName(const std::string& a, const char* b) {
  return strcasecmp(a.c_str(), b) == 0;
}

void Deliver(Request& req, Response& res, httplib::Response& hr) {
  hr.status = res.status;
  std::string content_type;
  for (const auto& [k, v] : res.headers.All()) {
    if (SameName(k, "Content-Type")) {
      content_type = v;
      continue;
    }
    hr.headers.emplace(k, v);
  }
  // A body left unread (or cut at its limit) would be read as the next request.
  if (res.close || !req.BodyDone()) hr.set_header("Connection", "close");
  if (res.stream && res.stream_length >= 0) {
    auto stream = std::move(res.stream);
    auto ran = std::make_shared<bool>(false);
    hr.set_content_provider(
        static_cast<size_t>(res.stream_length),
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
    hr.set_chunked_content_provider(
        content_type.empty() ? "text/plain; charset=utf-8" : content_type,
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

}  // namespace

struct HTTPServer::Impl {
  httplib::Server http;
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
  auto impl = std::make_unique<Impl>();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  impl->ctx = ctx;
  impl->cancel = cancel;
  auto& http = impl->http;
  int threads = opts.threads;
  http.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  http.set_read_timeout(opts.read_timeout);
  http.set_write_timeout(opts.write_timeout);
  http.set_keep_alive_max_count(1000);
  // Headers and body go out in separate writes; without this each answer waits for
  // the peer's delayed acknowledgement.
  http.set_tcp_nodelay(true);
  // The library's default lets a second service bind the same port and take part of
  // its connections; the preferred port must fail over to a free one instead.
  http.set_socket_options([](socket_t sock) { platform::ListenExclusively(static_cast<std::intptr_t>(sock)); });
  http.set_payload_max_length(static_cast<size_t>(opts.max_body));
  http.set_pre_routing_handler([](const httplib::Request& hr, httplib::Response&) {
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
    return httplib::Server::HandlerResponse::Unhandled;
  });

  auto h = std::make_shared<HandlerFunc>(std::move(handler));
  base::Context req_ctx = ctx;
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
  bool ok = impl_->http.listen_after_bind();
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
  while (impl_->serving && !impl_->http.is_running() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  impl_->http.stop();
}

}  // namespace velqor::api
