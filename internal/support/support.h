// The support-ticket client: lets the operator list, read, open and answer support
// tickets with the maker's support server, and fetch files attached to its answers.
// Every request is one POST under the server's base address carrying the
// installation's identity, as JSON or (with files) as a multipart form. Every
// failure meant for the user is a SupportError of one of six kinds. The number of
// unread answers is kept in app.db's settings under "support_unread".
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/httpclient.h"
#include "base/log.h"

namespace velqor::store {
class DB;
}

namespace velqor::support {

// The failure kinds.
inline constexpr std::string_view kInvalid = "invalid";
inline constexpr std::string_view kClosed = "closed";
inline constexpr std::string_view kRateLimited = "rate_limited";
inline constexpr std::string_view kNotFound = "not_found";
inline constexpr std::string_view kServer = "server";
inline constexpr std::string_view kOffline = "offline";

// A failure for the user: its error text is Msg. Carried in a base::Error; reach it
// with AsSupportError.
struct SupportError {
  std::string Kind;
  int Status = 0;  // the server's answer status; 0 without an answer
  std::string Msg;
  const std::string& Error() const { return Msg; }
  // A SupportError with only a kind is a pattern for every error of that kind.
  bool Is(const SupportError& target) const { return target.Msg.empty() && target.Kind == Kind; }
};
base::Error MakeError(SupportError e);
// The SupportError in err's chain, or nullptr.
const SupportError* AsSupportError(const base::Error& err);
// Whether err carries a SupportError of that kind.
bool IsKind(const base::Error& err, std::string_view kind);

struct SupportFileInfo {
  int64_t ID = 0;
  std::string Name, Mime;
  int64_t Size = 0;
};

struct SupportMessage {
  int64_t ID = 0;
  std::string Kind, Author, At, Body, Via;
  std::vector<SupportFileInfo> Files;  // never absent: empty when none
};

struct SupportTicket {
  int64_t ID = 0;
  std::string Kind, What, Status;
  bool CanReply = false;
  std::string CreatedAt, UpdatedAt, Source, LastFrom;
  int64_t Unread = 0;
  std::string Preview;
};

struct SupportThread {
  SupportTicket Ticket;
  std::vector<SupportMessage> Messages;
  int64_t Unread = 0;
};

struct SupportList {
  std::vector<SupportTicket> Tickets;
  int64_t Unread = 0;
};

// One file to attach. Open is called once, when the request is built; the stream is
// closed by dropping it.
struct Upload {
  std::string Name;
  int64_t Size = 0;
  std::function<base::Result<std::unique_ptr<std::istream>>()> Open;
};

// The ticket topics and the file extensions that may be attached.
const std::vector<std::string>& Topics();
const std::vector<std::string>& AllowedExtensions();

// Limits.
inline constexpr size_t kMaxUploads = 3;
inline constexpr int64_t kMaxFileBytes = int64_t{5} * 1024 * 1024;
inline constexpr int64_t kMaxAnswerBytes = kMaxFileBytes + int64_t{64} * 1024;
inline constexpr size_t kMaxBodyChars = 4000;

// The installation's support key: kept in app.db under "support.install_key"
// and made on first use. Requests that need it for the first time at once all
// get the one key that is stored. A key that cannot be stored is still used and
// the failure logged; the next use tries again.
std::function<std::string(const base::Context&)> StoredInstallKey(std::shared_ptr<store::DB> db, base::Logger log);

// Where the support server is and who this installation is; fixed once the client
// is built.
struct Options {
  std::string URL;      // loses its trailing "/" characters; empty: no support server
  std::string Version;  // the running version
  // Time-out, trusted certificate authorities and proxy of every exchange.
  base::HTTPOptions HTTP = [] {
    base::HTTPOptions o;
    o.timeout = std::chrono::seconds(30);
    return o;
  }();
  // The installation's identity: sent as "key" and "device_id", never interpreted.
  std::function<std::string(const base::Context&)> InstallKey;
  std::function<std::string()> Device;
  // The computer's host name; the platform's when unset.
  std::function<std::string()> HostName;
  bool AllowInsecureLoopback = false;
  // Where the attached files of a message being received are kept past the memory
  // budget (RequestBody's spill_dir); empty: the system's temporary folder.
  std::string SpillDir;
};

class SupportClient {
 public:
  static std::shared_ptr<SupportClient> New(std::shared_ptr<store::DB> store, base::Logger log, Options opts);

  const Options& options() const { return o_; }

  // The tickets (never absent) and the unread count, which is stored.
  base::Result<std::pair<std::vector<SupportTicket>, int64_t>> SupportList(const base::Context& ctx);
  // One ticket with its messages; the unread count is stored.
  base::Result<SupportThread> SupportGet(const base::Context& ctx, int64_t ticket);
  // Opens a ticket; its id (greater than zero).
  base::Result<int64_t> SupportNew(const base::Context& ctx, const std::string& topic, const std::string& body,
                                   const std::vector<Upload>& uploads);
  base::Status SupportReply(const base::Context& ctx, int64_t ticket, const std::string& body,
                            const std::vector<Upload>& uploads);
  // The attachment's file name ("" when the answer gives none) and its bytes.
  base::Result<std::pair<std::string, std::string>> SupportFile(const base::Context& ctx, int64_t ticket, int64_t file);
  // The stored count of unread answers (0 when none, unreadable or negative).
  int64_t SupportUnread(const base::Context& ctx) const;

  // ---- the parts of one request (exposed for tests)
  struct Field {
    std::string name, value;
  };
  struct Value {
    std::string name;
    int64_t value;
  };
  struct Answer {
    std::string body;
    std::vector<base::HTTPHeader> headers;
    int status = 0;
    bool cut = false;  // more came than kMaxAnswerBytes: body holds the first bytes
    std::string Header(std::string_view name) const;
    // The body to decode as JSON: none when it was cut, since a cut document cannot
    // be whole, and reading it into a tree first would cost many times its size for
    // nothing.
    std::string_view JSON() const { return cut ? std::string_view() : std::string_view(body); }
  };
  base::Result<Answer> supportCall(const base::Context& ctx, const std::string& path, const std::vector<Field>& text,
                                   const std::vector<Value>& values, const std::vector<Upload>& uploads);
  // The request body and its Content-Type.
  base::Result<std::pair<std::string, std::string>> buildBody(const base::Context& ctx, const std::vector<Field>& text,
                                                              const std::vector<Value>& values,
                                                              const std::vector<Upload>& uploads);
  std::string appInfo() const;
  void noteUnread(const base::Context& ctx, int64_t count);

 private:
  SupportClient() = default;
  std::shared_ptr<store::DB> store_;
  base::Logger log_;
  Options o_;
};

// The upload checks made before anything is sent.
base::Status CheckUploads(const std::vector<Upload>& uploads);
// The failure of an answer with a status other than 200.
base::Error supportFail(int status, std::string_view body);
std::string sizeText(int64_t size);
std::string quoteHeader(std::string_view s);
// The name between typographic quotes, cut to 57 characters and "..." past 60.
std::string quotedName(std::string_view name);

}  // namespace velqor::support
