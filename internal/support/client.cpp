// The support-ticket client: requests, their bodies, the answers' records and the
// mapping of failures to kinds.
#include <algorithm>
#include <cctype>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/multipart.h"
#include "base/mutex.h"
#include "base/pathtext.h"
#include "base/rand.h"
#include "base/strings.h"
#include "base/ulid.h"
#include "base/url.h"
#include "internal/platform/folders.h"
#include "internal/store/store.h"
#include "internal/support/records.h"
#include "internal/support/support.h"
#include "internal/support/text.h"

namespace velqor::support {

// Nothing is read or made until the returned function is called. It owns the database handle, the
// log and the lock, so it can outlive the caller of StoredInstallKey.
std::function<std::string(const base::Context&)> StoredInstallKey(std::shared_ptr<store::DB> db, base::Logger log) {
  // Read, make and store under one lock, or two first uses would store two keys.
  auto mu = std::make_shared<base::Mutex>();
  // The lock is held through a shared pointer because std::function needs a copyable callable, and
  // because copies of the function must still exclude one another.
  return [db = std::move(db), log = std::move(log), mu](const base::Context& ctx) {
    base::MutexLock g(*mu);
    // A failed read, a missing setting and an empty value all lead to a new key.
    if (auto v = db->GetSetting(ctx, "support.install_key"); v && v->has_value() && !(*v)->empty()) return **v;
    std::string id = base::NewULID();
    // A failed save is only logged and the caller still gets a key, so the request can go on. The
    // next call then finds nothing stored and makes another.
    if (auto st = db->SetSetting(ctx, "support.install_key", id); !st) {
      log.Warn("cannot save the support installation key", {{"error", st.error().What()}});
    }
    return id;
  };
}

using base::JudgeURL;
using base::ParseURL;
using base::ResolveURL;
using base::URLParts;
using base::URLVerdict;

namespace {

using nlohmann::json;

// The setting noteUnread writes and SupportUnread reads; its value is the count as decimal text.
constexpr const char* kUnreadKey = "support_unread";
constexpr const char* kNotUnderstood = "The support server's answer was not understood.";

base::Error Err(std::string_view kind, int status, std::string msg) {
  return MakeError(SupportError{std::string(kind), status, std::move(msg)});
}
// Status 0 says that the input was refused here, before the server gave any answer.
base::Error Invalid(std::string msg) { return Err(kInvalid, 0, std::move(msg)); }

// Go's multipart writer escapes these two in a quoted header parameter.
std::string EscapeQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// Builds a multipart/form-data body in one string. Start each part with Part or Field, add file
// content through Out() right after its Part, and call Close once at the end: it moves the buffer
// out, so the writer cannot be used for another body.
class FormWriter {
 public:
  // 30 random bytes give 60 hex digits, within the 70 characters a boundary may have and with none
  // that need quoting. Randomness makes it practically impossible for file content to contain the
  // boundary.
  FormWriter() : boundary_(base::HexEncode(base::SecureRandomBytes(30))) {}
  std::string ContentType() const { return "multipart/form-data; boundary=" + boundary_; }
  void Part(const std::vector<std::pair<std::string, std::string>>& headers) {
    // The line break before a later boundary belongs to the boundary and ends the content of the
    // part before it. The first boundary has no content to end, so it goes without.
    out_ += (first_ ? "--" : "\r\n--") + boundary_ + "\r\n";
    first_ = false;
    for (const auto& [k, v] : headers) {
      out_ += k;
      out_ += ": ";
      out_ += v;
      out_ += "\r\n";
    }
    // The empty line ends the headers; what is appended next is the part's content.
    out_ += "\r\n";
  }
  void Field(const std::string& name, const std::string& value) {
    Part({{"Content-Disposition", "form-data; name=\"" + EscapeQuotes(name) + "\""}});
    out_ += value;
  }
  std::string& Out() { return out_; }
  std::string Close() {
    // The two dashes after the boundary mark the end of the whole form.
    out_ += "\r\n--" + boundary_ + "--\r\n";
    return std::move(out_);
  }

 private:
  std::string boundary_;
  std::string out_;
  bool first_ = true;
};

// Reads the upload straight into the form's buffer. On failure the buffer may already hold the
// headers and some of the content, so the caller must drop the writer, as buildBody does.
base::Status WriteFilePart(FormWriter& w, const Upload& up) {
  auto unreadable = [&] { return base::Fail(Invalid("The file " + quotedName(up.Name) + " could not be read.")); };
  // Calling an empty std::function would throw, so an upload without an opener is reported as
  // unreadable.
  if (!up.Open) return unreadable();
  auto in = up.Open();
  if (!in || !*in) return unreadable();
  // quoteHeader keeps a quote or line break in the file name from ending the parameter early or
  // starting another header.
  w.Part(
      {{"Content-Disposition", "form-data; name=\"file\"; filename=\"" + quoteHeader(base::FileName(up.Name)) + "\""},
       {"Content-Type", "application/octet-stream"}});
  // One byte past the limit tells that the content is larger than it may be,
  // whatever size was declared.
  const int64_t cap = kMaxFileBytes + 1;
  std::string& out = w.Out();
  int64_t copied = 0;
  char buf[64 * 1024];
  std::istream& s = **in;
  while (copied < cap) {
    // Asking for no more than what is left up to the cap keeps copied from ever passing it, so
    // memory use stays bounded for an endless stream too.
    s.read(buf, static_cast<std::streamsize>(std::min<int64_t>(sizeof buf, cap - copied)));
    std::streamsize n = s.gcount();
    out.append(buf, static_cast<size_t>(n));
    copied += n;
    // The last, short read sets the end and fail flags although it delivered bytes, so the state
    // is tested only after those bytes are appended.
    if (n == 0 || !s) break;
  }
  // Only bad() means a read error here; fail() is also set at a normal end of the content.
  if (s.bad()) return unreadable();
  if (copied >= cap) {
    return base::Fail(Invalid(quotedName(up.Name) + " is over 5 MB. Each file can be up to 5 MB."));
  }
  return base::Ok();
}

}  // namespace

base::Error MakeError(SupportError e) {
  // The text is copied before e is moved, because the move may leave e.Msg empty.
  std::string text = e.Msg;
  return base::Error::Typed<SupportError>(std::move(e), std::move(text));
}

const SupportError* AsSupportError(const base::Error& err) { return err.As<SupportError>(); }

// False for an error that carries no SupportError, so errors from other sources can be passed in
// as well.
bool IsKind(const base::Error& err, std::string_view kind) {
  const SupportError* e = AsSupportError(err);
  return e && e->Is(SupportError{std::string(kind), 0, ""});
}

const std::vector<std::string>& Topics() {
  static const std::vector<std::string> t = {"not_working", "other"};
  return t;
}

// Lower case with the dot, as CheckUploads compares them. Its refusal text names the types by hand
// and must be changed along with this list.
const std::vector<std::string>& AllowedExtensions() {
  static const std::vector<std::string> e = {".png", ".jpg", ".jpeg", ".pdf", ".txt", ".log", ".zip"};
  return e;
}

// Each replaced character becomes one underscore, so the length stays the same. A carriage return
// or line feed would otherwise end the header line.
std::string quoteHeader(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c == '\\' || c == '"' || c == '\r' || c == '\n') c = '_';
  }
  return out;
}

std::string quotedName(std::string_view name) {
  std::string shown(name);
  // Counted in characters, not bytes: a name of 60 is shown whole, while one of 61 becomes 57 plus
  // three dots, again 60.
  if (RuneCount(name) > 60) shown = std::string(FirstRunes(name, 57)) + "...";
  return "\u201c" + shown + "\u201d";
}

std::string sizeText(int64_t size) {
  if (size >= 1048576) return fmt::format("{:.1f} MB", static_cast<double>(size) / 1048576.0);
  if (size < 1024) return fmt::format("{} bytes", size);
  // Rounds up, so a file never looks smaller than it is: 1024 bytes give 1 KB, and 1025 give (1025
  // + 1023) / 1024 = 2 KB.
  return fmt::format("{} KB", (size + 1023) / 1024);
}

// Judges names and declared sizes without opening a file, and stops at the first one refused.
// WriteFilePart later applies the size limit to the real content.
base::Status CheckUploads(const std::vector<Upload>& uploads) {
  if (uploads.size() > kMaxUploads) {
    return base::Fail(Invalid(fmt::format("You can attach up to {} files to one message.", kMaxUploads)));
  }
  for (const auto& up : uploads) {
    std::string name(base::TrimSpace(up.Name));
    if (name.empty() || name.find('\0') != std::string::npos) return base::Fail(Invalid("A file has no name."));
    std::string q = quotedName(name);
    std::string ext;
    auto dot = name.rfind('.');
    // A dot in a folder name does not count: in "logs.zip/readme" a slash follows the last dot, so
    // the file has no extension and is refused.
    if (dot != std::string::npos && name.find_first_of("/\\", dot) == std::string::npos)
      ext = base::ToLowerASCII(name.substr(dot));
    const auto& allowed = AllowedExtensions();
    if (ext.empty() || std::find(allowed.begin(), allowed.end(), ext) == allowed.end()) {
      return base::Fail(Invalid(q + " cannot be attached. Allowed files: png, jpg, pdf, txt, log, zip."));
    }
    if (up.Size <= 0) return base::Fail(Invalid(q + " is empty."));
    if (up.Size > kMaxFileBytes) {
      return base::Fail(Invalid(fmt::format("{} is {}. Each file can be up to 5 MB.", q, sizeText(up.Size))));
    }
  }
  return base::Ok();
}

// Maps any answer other than 200 to an error kind. A body that is no JSON object leaves code and
// message empty, so the status alone decides. The server's own message is shown where there is
// one, except for kServer, which has a fixed text.
base::Error supportFail(int status, std::string_view body) {
  std::string code, message;
  if (auto j = base::ParseJSON(body); j && j->is_object()) {
    if (auto it = j->find("code"); it != j->end() && it->is_string()) code = it->get<std::string>();
    if (auto it = j->find("message"); it != j->end() && it->is_string()) message = it->get<std::string>();
  }
  message = std::string(base::TrimSpace(message));
  auto pick = [&](std::string_view kind, std::string def) {
    return Err(kind, status, message.empty() ? std::move(def) : message);
  };
  // The codes are tested before the general statuses because they say more: status 400 with
  // "ticket_closed" gives kClosed, not kInvalid.
  if (code == "ticket_closed" || status == 409) {
    return pick(kClosed, "This request is closed. Send a new request if you need more help.");
  }
  if (status == 429 || code == "rate_limited" || code == "too_many_open" || code == "locked_out") {
    return pick(kRateLimited, "Too many messages just now. Wait a few minutes and try again.");
  }
  if (status == 404) return pick(kNotFound, "No such request.");
  if (status == 400 || status == 413) return pick(kInvalid, "The message was not accepted.");
  return Err(kServer, status, "The support server had a problem. Try again later.");
}

std::shared_ptr<SupportClient> SupportClient::New(std::shared_ptr<store::DB> store, base::Logger log, Options opts) {
  std::shared_ptr<SupportClient> c(new SupportClient());
  c->store_ = std::move(store);
  c->log_ = std::move(log);
  while (!opts.URL.empty() && opts.URL.back() == '/') opts.URL.pop_back();
  // The machine's name is only the default; a function set by the caller is kept.
  if (!opts.HostName) opts.HostName = [] { return platform::HostName(); };
  c->o_ = std::move(opts);
  return c;
}

// Puts the headers into a temporary response so that the lookup follows the same name rules as for
// any other HTTP response.
std::string SupportClient::Answer::Header(std::string_view name) const {
  base::HTTPResponse r;
  r.headers = headers;
  return r.Header(name);
}

std::string SupportClient::appInfo() const {
  std::string host = o_.HostName ? o_.HostName() : "";
  // Trimming removes the space that an empty host name would leave at the front.
  std::string info(base::TrimSpace(host + " \u00b7 Velqor " + o_.Version + " \u00b7 windows/amd64"));
  return std::string(FirstRunes(info, 200));
}

// Returns the body and its content type: JSON without files, a multipart form with them. The form
// carries only identity, text and files, so a number in values that must also arrive with files
// has to be given in text too.
base::Result<std::pair<std::string, std::string>> SupportClient::buildBody(const base::Context& ctx,
                                                                           const std::vector<Field>& text,
                                                                           const std::vector<Value>& values,
                                                                           const std::vector<Upload>& uploads) {
  std::vector<Field> identity = {{"key", o_.InstallKey ? o_.InstallKey(ctx) : ""},
                                 {"device_id", o_.Device ? o_.Device() : ""},
                                 {"version", o_.Version},
                                 {"hostname", o_.HostName ? o_.HostName() : ""}};
  if (uploads.empty()) {
    json body = json::object();  // members come out in alphabetical order
    for (const auto& f : identity) body[f.name] = f.value;
    for (const auto& f : text) body[f.name] = f.value;
    // Written last so that a number replaces a text field of the same name: for a reply to ticket
    // 42, "42" becomes 42.
    for (const auto& v : values) body[v.name] = v.value;
    return std::pair{base::MarshalJSON(body), std::string("application/json")};
  }
  FormWriter w;
  for (const auto& f : identity) w.Field(f.name, f.value);
  for (const auto& f : text) w.Field(f.name, f.value);
  for (const auto& up : uploads) {
    if (auto r = WriteFilePart(w, up); !r) return base::Fail(r.error());
  }
  std::string type = w.ContentType();
  return std::pair{w.Close(), type};
}

// The path all requests take. The address is checked before the body is built, so without a usable
// address no file is read and no installation key is asked for. An HTTP error status is not a
// failure here: it comes back in the Answer, and the caller must compare it with 200.
base::Result<SupportClient::Answer> SupportClient::supportCall(const base::Context& ctx, const std::string& path,
                                                               const std::vector<Field>& text,
                                                               const std::vector<Value>& values,
                                                               const std::vector<Upload>& uploads) {
  if (o_.URL.empty()) return base::Fail(Err(kOffline, 0, "This build has no support server address."));
  if (JudgeURL(o_.URL, o_.AllowInsecureLoopback) != URLVerdict::OK) {
    return base::Fail(Err(kOffline, 0, "The support server address must start with https://."));
  }
  auto body = buildBody(ctx, text, values, uploads);
  if (!body) return base::Fail(body.error());
  base::HTTPRequest req{"POST",
                        o_.URL + path,
                        {{"Content-Type", body->second}, {"User-Agent", "Velqor/" + o_.Version}},
                        std::move(body->first)};
  base::HTTPOptions opts = o_.HTTP;
  opts.max_body = 0;
  std::string got;
  bool cut = false;
  // Past the cap the rest is cut off without notice, and the transfer stops there.
  opts.sink = [&](const char* d, size_t n) {
    // got never grows past the cap, so the subtraction cannot wrap. With room for 10 bytes and a
    // block of 16, 10 are kept and the transfer stops; a block that fits exactly is not a cut.
    size_t room = static_cast<size_t>(kMaxAnswerBytes) - got.size();
    cut = n > room;
    got.append(d, std::min(n, room));
    return !cut;
  };
  auto r = base::DoHTTP(ctx, req, opts);
  if (!r) {
    std::string cause = r.error().What();
    if (cause.rfind("http: ", 0) == 0) cause = cause.substr(6);
    log_.Warn("the support server could not be reached", {{"error", cause}});
    // The technical cause goes to the log only; the user gets a plain sentence.
    return base::Fail(Err(kOffline, 0, "This page needs internet; nothing was lost."));
  }
  return Answer{std::move(got), std::move(r->headers), r->status, cut};
}

// Keeps the count from the latest answer so that SupportUnread can work without the network.
// Failing to save it does not fail the request that brought it.
void SupportClient::noteUnread(const base::Context& ctx, int64_t count) {
  if (!store_) return;
  if (count < 0) count = 0;
  std::string text = std::to_string(count);
  auto stored = store_->GetSetting(ctx, kUnreadKey);
  // An unchanged count is not written again, which spares the database a write on every refresh.
  if (stored && *stored && **stored == text) return;
  (void)store_->SetSetting(ctx, kUnreadKey, text);
}

// Gives 0 when there is no store, the read fails, nothing was saved or the text is not a number,
// so callers have no error to handle.
int64_t SupportClient::SupportUnread(const base::Context& ctx) const {
  if (!store_) return 0;
  auto stored = store_->GetSetting(ctx, kUnreadKey);
  if (!stored || !*stored) return 0;
  const std::string& t = **stored;
  // One leading sign is accepted: "+5" reads as 5, "-5" gives 0, and a sign alone is no number.
  size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  if (i == t.size() || t.size() > 19) return 0;
  int64_t v = 0;
  for (size_t k = i; k < t.size(); ++k) {
    if (t[k] < '0' || t[k] > '9') return 0;
    v = v * 10 + (t[k] - '0');
  }
  if (t[0] == '-') return 0;
  return v;
}

// The unread count is saved only once the answer has been decoded, so a failed call leaves the
// earlier count in place.
base::Result<std::pair<std::vector<SupportTicket>, int64_t>> SupportClient::SupportList(const base::Context& ctx) {
  auto a = supportCall(ctx, "/v1/support/list", {}, {}, {});
  if (!a) return base::Fail(a.error());
  if (a->status != 200) return base::Fail(supportFail(a->status, a->JSON()));
  auto list = decodeList(a->JSON());
  if (!list) return base::Fail(Err(kServer, 200, kNotUnderstood));
  noteUnread(ctx, list->Unread);
  return std::pair{std::move(list->Tickets), list->Unread};
}

base::Result<SupportThread> SupportClient::SupportGet(const base::Context& ctx, int64_t ticket) {
  auto a = supportCall(ctx, "/v1/support/get", {}, {{"ticket_id", ticket}}, {});
  if (!a) return base::Fail(a.error());
  if (a->status != 200) return base::Fail(supportFail(a->status, a->JSON()));
  auto thread = decodeThread(a->JSON());
  if (!thread) return base::Fail(Err(kServer, 200, kNotUnderstood));
  // The answer for one thread brings an unread count as well, which replaces the one saved from
  // the list.
  noteUnread(ctx, thread->Unread);
  return *thread;
}

// Every check runs before the request, so refused input costs no network call. The trimmed text is
// what gets measured and sent.
base::Result<int64_t> SupportClient::SupportNew(const base::Context& ctx, const std::string& topic,
                                                const std::string& body, const std::vector<Upload>& uploads) {
  const auto& topics = Topics();
  if (std::find(topics.begin(), topics.end(), topic) == topics.end()) {
    return base::Fail(Invalid("Choose what your message is about."));
  }
  std::string text(base::TrimSpace(body));
  if (text.empty()) return base::Fail(Invalid("Write what you need help with."));
  if (RuneCount(text) > kMaxBodyChars) {
    return base::Fail(Invalid(fmt::format("The message is too long ({} characters at most).", kMaxBodyChars)));
  }
  if (auto r = CheckUploads(uploads); !r) return base::Fail(r.error());
  auto a =
      supportCall(ctx, "/v1/support/new", {{"topic", topic}, {"body", text}, {"app_info", appInfo()}}, {}, uploads);
  if (!a) return base::Fail(a.error());
  if (a->status != 200) return base::Fail(supportFail(a->status, a->JSON()));
  auto id = decodeNewID(a->JSON());
  // An id of 0 or less counts as an answer not understood, so on success the caller has a positive
  // id.
  if (!id || *id <= 0) return base::Fail(Err(kServer, 200, kNotUnderstood));
  return *id;
}

base::Status SupportClient::SupportReply(const base::Context& ctx, int64_t ticket, const std::string& body,
                                         const std::vector<Upload>& uploads) {
  std::string text(base::TrimSpace(body));
  // Unlike a new request, a reply may consist of files alone; its body is then sent as empty text.
  if (text.empty() && uploads.empty()) return base::Fail(Invalid("Write a message or attach a file."));
  if (RuneCount(text) > kMaxBodyChars) {
    return base::Fail(Invalid(fmt::format("The message is too long ({} characters at most).", kMaxBodyChars)));
  }
  if (auto r = CheckUploads(uploads); !r) return base::Fail(r.error());
  // The ticket number is passed twice because buildBody uses values only for JSON: the text form
  // serves a reply with files, the number one without.
  auto a = supportCall(ctx, "/v1/support/reply", {{"ticket_id", std::to_string(ticket)}, {"body", text}},
                       {{"ticket_id", ticket}}, uploads);
  if (!a) return base::Fail(a.error());
  if (a->status != 200) return base::Fail(supportFail(a->status, a->JSON()));
  return base::Ok();
}

// Returns the name and the bytes. The name is not cleaned here; downloadName does that when the
// download is sent on.
base::Result<std::pair<std::string, std::string>> SupportClient::SupportFile(const base::Context& ctx, int64_t ticket,
                                                                             int64_t file) {
  auto a = supportCall(ctx, "/v1/support/file", {}, {{"ticket_id", ticket}, {"file_id", file}}, {});
  if (!a) return base::Fail(a.error());
  if (a->status != 200) return base::Fail(supportFail(a->status, a->JSON()));
  if (static_cast<int64_t>(a->body.size()) > kMaxFileBytes) {
    return base::Fail(Err(kServer, 200, "The file is larger than expected and was not used."));
  }
  std::string name;
  std::string type;
  std::map<std::string, std::string> params;
  // An unreadable header or one without a file name leaves the name empty, which downloadName
  // later turns into "attachment".
  if (base::ParseMediaType(a->Header("Content-Disposition"), type, params)) name = params["filename"];
  return std::pair{name, std::move(a->body)};
}

}  // namespace velqor::support
