/*
 * Runs an HTTP server on its own thread and answers posted envelopes from queues of scripted
 * answers, picked by the text of the ID element. The handler records a request before it looks for
 * an answer, so a test scripts with On or Sequence, lets its client run, then reads back what
 * arrived. One mutex guards the queues, the record and the stop flag. The free functions at the
 * end build reply bodies and never touch the server.
 */
#include "testing/faketally/faketally.h"

#include <httplib.h>

#include <boost/asio/ip/tcp.hpp>

#include <condition_variable>
#include <map>
#include <thread>

#include "base/mutex.h"

namespace velqor::testing::faketally {

struct Server::Impl {
  httplib::Server http;
  std::thread thread;
  mutable base::Mutex mu;
  // Tests in WaitForRequests and delayed answers both wait here, each with its own condition, so
  // wake-ups use notify_all.
  std::condition_variable cv;
  bool stopping GUARDED_BY(mu) = false;
  std::map<std::string, std::vector<Answer>> answers GUARDED_BY(mu);
  std::vector<Request> requests GUARDED_BY(mu);
};

namespace {

// Takes the first open and the first close after it; gives an empty string when either is missing.
std::string Between(const std::string& s, const std::string& open, const std::string& close) {
  auto a = s.find(open);
  if (a == std::string::npos) return "";
  a += open.size();
  auto b = s.find(close, a);
  return b == std::string::npos ? "" : s.substr(a, b - a);
}

}  // namespace

Server::Server() : impl_(std::make_unique<Impl>()) {
  // The handler keeps this bare pointer, which stays valid because the destructor joins the server
  // thread before impl_ is freed.
  Impl* im = impl_.get();
  im->http.Post("/", [im](const httplib::Request& req, httplib::Response& res) {
    Request r{req.method, req.path, req.get_header_value("Content-Type"), req.body, Between(req.body, "<ID>", "</ID>")};
    Answer a;
    bool found = false;
    {
      base::MutexLock lk(im->mu);
      // Recorded before the lookup and the delay, so WaitForRequests also sees requests that get
      // 404 or still wait for their answer.
      im->requests.push_back(r);
      im->cv.notify_all();
      auto it = im->answers.find(r.ID);
      if (it != im->answers.end() && !it->second.empty()) {
        found = true;
        a = it->second.front();
        // The last answer stays in the queue and repeats: after a Sequence of A and B, requests
        // get A, B, B.
        if (it->second.size() > 1) it->second.erase(it->second.begin());
      }
      if (found && a.Delay.count() > 0) {
        // The wait gives up mu while it sleeps, so other requests go on during the delay.
        im->cv.wait_for(lk.Native(), a.Delay, [im]() REQUIRES(im->mu) { return im->stopping; });
        if (im->stopping) return;
      }
    }
    if (!found) {
      res.status = 404;
      res.set_content("unknown request", "text/plain");
      return;
    }
    res.status = a.Status;
    if (a.CutAfter >= 0) {
      // The content provider runs after this handler has returned and a is gone, so it shares
      // ownership of a copy.
      auto body = std::make_shared<std::string>(a.Body);
      long cut = a.CutAfter;
      res.set_content_provider(body->size(), a.ContentType,
                               [body, cut](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset < static_cast<size_t>(cut)) {
                                   // With a 100-byte body and a cut of 40, the first call writes
                                   // bytes 0 to 39; the next comes at offset 40 and returns false.
                                   sink.write(body->data() + offset, static_cast<size_t>(cut) - offset);
                                   return true;
                                 }
                                 return false;  // drop the connection
                               });
      return;
    }
    res.set_content(a.Body, a.ContentType);
  });
  // Bound before the thread starts, so Port() is settled when the constructor returns.
  port_ = im->http.bind_to_any_port("127.0.0.1");
  im->thread = std::thread([im] { im->http.listen_after_bind(); });
  while (!im->http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

Server::~Server() { Stop(); }

void Server::Stop() {
  if (!impl_) return;
  {
    base::MutexLock lk(impl_->mu);
    // Set and announced before the join: a delayed answer would otherwise hold up the shutdown
    // until its Delay ran out.
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->http.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void Server::On(const std::string& id, Answer a) { Sequence(id, {std::move(a)}); }

void Server::Sequence(const std::string& id, std::vector<Answer> answers) {
  base::MutexLock lk(impl_->mu);
  impl_->answers[id] = std::move(answers);
}

std::vector<Request> Server::Requests() const {
  base::MutexLock lk(impl_->mu);
  return impl_->requests;
}

bool Server::WaitForRequests(size_t n, std::chrono::milliseconds limit) const {
  base::MutexLock lk(impl_->mu);
  // Stopping also ends the wait, so the count is checked once more before reporting success.
  return impl_->cv.wait_for(lk.Native(), limit, [&]() REQUIRES(impl_->mu) {
    return impl_->requests.size() >= n || impl_->stopping;
  }) && impl_->requests.size() >= n;
}

void Server::ClearRequests() {
  base::MutexLock lk(impl_->mu);
  impl_->requests.clear();
}

int UnusedPort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

std::string CompaniesXML(const std::vector<CompanyRow>& rows) {
  std::string s = "<ENVELOPE>\r\n <BODY>\r\n  <DATA>\r\n   <COLLECTION>\r\n";
  for (const auto& r : rows) {
    s += "    <COMPANY NAME=\"" + r.Name + "\" RESERVEDNAME=\"\">\r\n     <NAME TYPE=\"String\">" + r.Name +
         "</NAME>\r\n     <GUID TYPE=\"String\">" + r.GUID + "</GUID>\r\n    </COMPANY>\r\n";
  }
  return s + "   </COLLECTION>\r\n  </DATA>\r\n </BODY>\r\n</ENVELOPE>\r\n";
}

std::string LedgersXML(const std::vector<LedgerRow>& rows) {
  std::string s = "<ENVELOPE>\r\n <BODY>\r\n  <DATA>\r\n   <COLLECTION>\r\n";
  for (const auto& r : rows) {
    s += "    <LEDGER NAME=\"" + r.Name + "\" RESERVEDNAME=\"\">\r\n     <PARENT TYPE=\"String\">" + r.Parent +
         "</PARENT>\r\n     <LEDGERMOBILE TYPE=\"String\">" + r.Mobile +
         "</LEDGERMOBILE>\r\n     <LEDGERCONTACT TYPE=\"String\">" + r.Contact +
         "</LEDGERCONTACT>\r\n    </LEDGER>\r\n";
  }
  return s + "   </COLLECTION>\r\n  </DATA>\r\n </BODY>\r\n</ENVELOPE>\r\n";
}

std::string BillsXML(const std::vector<BillRow>& rows) {
  std::string s = "<ENVELOPE>\r\n";
  for (const auto& r : rows) {
    // The amount and the two due fields follow BILLFIXED as siblings, so only their order ties
    // them to their bill.
    s += " <BILLFIXED>\r\n  <BILLDATE>" + r.Date + "</BILLDATE>\r\n  <BILLREF>" + r.Ref +
         "</BILLREF>\r\n  <BILLPARTY>" + r.Party + "</BILLPARTY>\r\n </BILLFIXED>\r\n <BILLCL>" + r.Amount +
         "</BILLCL>\r\n <BILLDUE>" + r.Due + "</BILLDUE>\r\n <BILLOVERDUE>" + r.Overdue + "</BILLOVERDUE>\r\n";
  }
  return s + "</ENVELOPE>\r\n";
}

std::string UTF16LE(std::string_view s, bool bom) {
  std::string out;
  if (bom) out += "\xFF\xFE";
  auto put = [&](uint32_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  };
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    uint32_t r;
    size_t n;
    if (c < 0x80) {
      r = c;
      n = 1;
    } else if (c < 0xE0) {
      r = c & 0x1F;
      n = 2;
    } else if (c < 0xF0) {
      r = c & 0x0F;
      n = 3;
    } else {
      r = c & 0x07;
      n = 4;
    }
    // The rupee sign, E2 82 B9, starts as 2, becomes 0x82, then 0x20B9. The bound on i + k keeps a
    // cut-off last character from reading past the end.
    for (size_t k = 1; k < n && i + k < s.size(); ++k) r = (r << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    if (r >= 0x10000) {
      // Above 0xFFFF a surrogate pair is needed: U+1F600 leaves 0xF600, giving D83D and DE00,
      // written as 3D D8 00 DE.
      r -= 0x10000;
      put(0xD800 + (r >> 10));
      put(0xDC00 + (r & 0x3FF));
    } else {
      put(r);
    }
  }
  return out;
}

}  // namespace velqor::testing::faketally
