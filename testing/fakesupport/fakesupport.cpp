/*
 * Plays a support server that records the POST requests it gets and picks an answer for each. The
 * handler set up in Start turns the HTTP request into a Request, stores it, and asks AnswerFor,
 * which tries the queued answers of Once, then those of Script, then the ticket desk if
 * KeepTickets made one, and last some fixed replies. The mutex in Impl guards the recorded
 * requests, the prepared answers and the desk, since the handler runs on the listener's threads
 * while a test calls the Server methods.
 */
#include "testing/fakesupport/fakesupport.h"

#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "base/rand.h"
#include "base/time.h"
#include "testing/fakehttp/fakehttp.h"

namespace velqor::testing::fakesupport {

namespace fs = std::filesystem;

using json = nlohmann::ordered_json;

namespace {

// A field of a request: a member of its JSON body (a number as its decimal text), or
// the text part of that name of its form.
std::string Field(const Request& r, const std::string& name) {
  // Parts with a file name are uploads and are passed over, even if their name matches.
  for (const auto& p : r.parts) {
    if (p.name == name && p.filename.empty()) return p.data;
  }
  // The false turns exceptions off: text that is not JSON yields a discarded value, which fails
  // is_object and so gives "".
  auto j = json::parse(r.body, nullptr, false);
  if (!j.is_object() || !j.contains(name)) return "";
  const auto& v = j[name];
  if (v.is_string()) return v.get<std::string>();
  // As text, an id sent as 7 or as "7" compares equally in Find and in the file lookup.
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  return "";
}

std::string Cut(std::string_view text, size_t n) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.size() <= n) return std::string(line);
  // The limit counts bytes, so it may fall inside a UTF-8 character. With "abcéd" and n = 4,
  // line[4] is the second byte of "é"; end steps back to 3 and the result is "abc...". The dots
  // come on top of n.
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) end--;  // whole characters
  return std::string(line.substr(0, end)) + "...";
}

}  // namespace

// The help desk's tickets.
struct Desk {
  struct File {
    int64_t id;
    std::string name, data;
  };
  struct Ticket {
    int64_t id;
    std::string topic, what, created, updated;
    json messages = json::array();
    // Desk answers added since the ticket was last fetched through /v1/support/get.
    int unread = 0;
  };
  std::string answer;
  std::vector<Ticket> tickets;
  // Keyed by ticket id, then file id.
  std::map<std::pair<int64_t, int64_t>, File> files;
  // Both counters run across the whole desk, so message and file ids do not restart with a new
  // ticket.
  int64_t next_message = 1, next_file = 1;

  int Unread() const {
    int n = 0;
    for (const auto& t : tickets) n += t.unread;
    return n;
  }
  // Comparing as text means an empty or non-numeric id simply finds nothing. The pointer goes into
  // the tickets vector, so it must not be kept once another ticket is added.
  Ticket* Find(const std::string& id) {
    for (auto& t : tickets) {
      if (std::to_string(t.id) == id) return &t;
    }
    return nullptr;
  }
  json Summary(const Ticket& t) const {
    return {{"id", t.id},
            {"kind", t.topic},
            {"what", t.what},
            {"status", "open"},
            {"can_reply", true},
            {"created_at", t.created},
            {"updated_at", t.updated},
            {"source", "app"},
            {"last_from", LastFrom(t)},
            {"unread", t.unread},
            {"preview", t.messages.empty() ? "" : Cut(t.messages.back()["body"].get<std::string>(), 80)}};
  }
  // Who wrote a ticket's newest message, in the server's words: "staff" for the help
  // desk, "reseller" for a reseller, "customer" for the operator.
  static std::string LastFrom(const Ticket& t) {
    // Add ends with the desk's answer, so a ticket that went through it reports "staff".
    return t.messages.empty() ? "" : t.messages.back()["kind"].get<std::string>();
  }
  // The customer's message with its files, then the desk's answer.
  void Add(Ticket& t, const Request& r, const std::string& at) {
    // Only the description of a file goes into the message; its bytes stay in the files map until
    // /v1/support/file asks for them.
    json files_of = json::array();
    for (const auto& p : r.parts) {
      if (p.filename.empty()) continue;
      int64_t id = next_file++;
      // Uses t.id, so a ticket needs its id before Add is called.
      files[{t.id, id}] = {id, p.filename, p.data};
      files_of.push_back({{"id", id},
                          {"name", p.filename},
                          {"mime", "application/octet-stream"},
                          {"size", static_cast<int64_t>(p.data.size())}});
    }
    // Each call takes two message ids: on a new desk the first post gets 1 and its answer 2, the
    // next post 3 and 4.
    t.messages.push_back({{"id", next_message++},
                          {"kind", "customer"},
                          {"author", "You"},
                          {"at", at},
                          {"body", Field(r, "body")},
                          {"via", "app"},
                          {"files", files_of}});
    t.messages.push_back({{"id", next_message++},
                          {"kind", "staff"},
                          {"author", ""},
                          {"at", at},
                          {"body", answer},
                          {"via", "desk"},
                          {"files", json::array()}});
    t.updated = at;
    // Counts the desk's answer alone; the customer's own message is not unread.
    t.unread++;
  }
  // Changes the tickets without locking, so the caller must hold the mutex, as AnswerFor does.
  Answer Serve(const std::string& path, const Request& r) {
    const std::string at = base::FormatRFC3339(base::Now());
    auto missing = [] { return Answer{404, "{\"code\":\"not_found\",\"message\":\"No such ticket.\"}", {}}; };
    if (path == "/v1/support/new") {
      Ticket t;
      // Tickets are never removed, so the size plus one gives 1, 2, 3 and so on without repeats.
      t.id = static_cast<int64_t>(tickets.size()) + 1;
      t.topic = Field(r, "topic");
      t.what = Cut(Field(r, "body"), 60);
      t.created = at;
      Add(t, r, at);
      tickets.push_back(std::move(t));
      return {200, json{{"id", tickets.back().id}}.dump(), {}};
    }
    if (path == "/v1/support/reply") {
      Ticket* t = Find(Field(r, "ticket_id"));
      if (!t) return missing();
      Add(*t, r, at);
      return {200, "{}", {}};
    }
    if (path == "/v1/support/list") {
      json list = json::array();
      // Newest ticket first, by creation; a reply does not move its ticket up.
      for (auto it = tickets.rbegin(); it != tickets.rend(); ++it) list.push_back(Summary(*it));
      return {200, json{{"tickets", list}, {"unread", Unread()}}.dump(), {}};
    }
    if (path == "/v1/support/get") {
      Ticket* t = Find(Field(r, "ticket_id"));
      if (!t) return missing();
      // Cleared before the answer is built, so the reply already shows the ticket as read. With
      // one unread answer in each of two tickets, fetching one reports 0 for it and 1 in total.
      t->unread = 0;
      return {200, json{{"ticket", Summary(*t)}, {"messages", t->messages}, {"unread", Unread()}}.dump(), {}};
    }
    if (path == "/v1/support/file") {
      Ticket* t = Find(Field(r, "ticket_id"));
      std::string file = Field(r, "file_id");
      if (t) {
        for (const auto& [key, f] : files) {
          // The ticket has to match too: a file id from another ticket ends in the 404 below.
          if (key.first == t->id && std::to_string(f.id) == file) {
            return {200, f.data, {{"Content-Disposition", "attachment; filename=\"" + f.name + "\""}}};
          }
        }
      }
      return missing();
    }
    return {404, "{\"code\":\"not_found\"}", {}};
  }
};

struct Server::Impl {
  mutable base::Mutex mu;
  std::map<std::string, Answer> scripted GUARDED_BY(mu);
  std::map<std::string, std::deque<Answer>> once GUARDED_BY(mu);
  std::vector<Request> requests GUARDED_BY(mu);
  std::unique_ptr<Desk> desk GUARDED_BY(mu);
  // Last, so it stops serving before the state its handler reads goes.
  std::unique_ptr<fakehttp::Listener> http;

  Answer AnswerFor(const std::string& path, const Request& seen) {
    base::MutexLock g(mu);
    // A used-up queue stays in the map, and front() on an empty deque is undefined, hence the
    // check. After two Once answers for a path, its third request falls through to the scripted
    // one.
    if (auto it = once.find(path); it != once.end() && !it->second.empty()) {
      Answer a = std::move(it->second.front());
      it->second.pop_front();
      return a;
    }
    if (auto it = scripted.find(path); it != scripted.end()) return it->second;
    // With a desk in place the fixed replies below are not reached; unknown paths get the desk's
    // own 404.
    if (desk) return desk->Serve(path, seen);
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
  // The handler keeps this raw pointer. Moving the unique_ptr into the Server later leaves the
  // Impl at the same address, so it stays valid.
  Impl* p = impl.get();
  // The pattern matches any path, so requests to unknown ones are recorded as well. With a content
  // reader the body is not collected in req; the handler has to pull it in itself.
  impl->http->Routes().Post(
      ".*", [p](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        Request seen;
        seen.path = req.path;
        seen.content_type = req.get_header_value("Content-Type");
        seen.user_agent = req.get_header_value("User-Agent");
        if (req.is_multipart_form_data()) {
          reader(
              [&](const httplib::MultipartFormData& file) {
                // Called at the start of a part. Its data follows in one or more chunks, which the
                // second callback appends to the newest part.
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
          // Recorded before the answer is chosen, so a client that has its reply can count on the
          // request being listed. The scope gives up the mutex because AnswerFor takes it again.
          base::MutexLock g(p->mu);
          p->requests.push_back(seen);
        }
        Answer a = p->AnswerFor(req.path, seen);
        res.status = a.status;
        for (const auto& [k, v] : a.headers) res.set_header(k, v);
        res.set_content(a.body, "application/json");
      });
  // Comes after the route is added, so the first connection already finds its handler.
  if (auto st = impl->http->Serve(); !st) return base::Fail(st.error());
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::string Server::URL() const { return impl_->http->URL(); }

int Server::Port() const { return impl_->http->Port(); }

std::string Server::CAFile() const { return impl_->http->CAFile(); }

void Server::Script(const std::string& path, Answer a) {
  base::MutexLock g(impl_->mu);
  impl_->scripted[path] = std::move(a);
}

void Server::Once(const std::string& path, Answer a) {
  base::MutexLock g(impl_->mu);
  impl_->once[path].push_back(std::move(a));
}

void Server::KeepTickets(const std::string& answer) {
  base::MutexLock g(impl_->mu);
  // A second call starts over with an empty desk: earlier tickets and files are dropped and ids
  // begin at 1 again.
  impl_->desk = std::make_unique<Desk>();
  impl_->desk->answer = answer;
}

std::vector<Request> Server::Requests() const {
  base::MutexLock g(impl_->mu);
  // Returns a copy made under the lock, so the caller can go through it while more requests
  // arrive.
  return impl_->requests;
}

}  // namespace velqor::testing::fakesupport
