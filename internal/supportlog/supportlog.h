// The support trace log: a plain-text diary, one file per local day, that tells
// an operator (and the maker's support staff) what happened to each drop file
// and queue item. Lines carry an event word, an optional reference (F0001, ...)
// tying together the lines about one file or item, and for problems a support
// code with a "What to do" line. Phone numbers never appear whole.
//
// The log is shared: the service opens it once and hands the same
// std::shared_ptr<Log> to every writer. Code that may run without a log holds a
// null pointer and skips its lines.
#pragma once

#include <fmt/core.h>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"

namespace velqor::supportlog {

// A support code and its advice. The level of a problem line follows the first
// letter of the code: "E" gives ERROR, anything else WARN.
struct Code {
  std::string_view ID;
  std::string_view Todo;
};

extern const Code W01, W02, W05, W06, W07, W08, W09;
extern const Code E01, E02, E03, E04, E05, E06, E07, E08, E10, E11;

// One line read back. JSON keys: "time", "level", "event", "ref", "text" and
// "todo" (left out when empty).
struct Entry {
  std::string Time;   // "2006-01-02 15:04:05", local time
  std::string Level;  // "INFO", "WARN" or "ERROR"
  std::string Event;
  std::string Ref;   // without brackets, or empty
  std::string Text;  // for a problem it begins with the code, ": "
  std::string Todo;  // the advice line under a problem, or empty
  bool operator==(const Entry&) const = default;
};

// The entry as its JSON object, keys in the order above ("todo" only when set).
nlohmann::ordered_json ToJSON(const Entry& e);

// The largest size of one day file.
inline constexpr int64_t kMaxDayBytes = int64_t{5} * 1024 * 1024;

// The error of Read for a day text that is not a calendar date.
extern const base::Error ErrNotADay;  // "that is not a day"

class Log {
 public:
  // Use Open.
  explicit Log(std::string dir);
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // The folder of the day files and of refs.tsv.
  std::string Dir;
  // The clock; its instant is shown and filed in the local zone.
  std::function<base::Time()> Now = base::Now;
  int64_t MaxDayBytes = kMaxDayBytes;

  // An INFO line. The text is cleaned (control characters become blanks, ends
  // trimmed) and digit runs of ten or more are masked. The formatting overload
  // takes fmt's "{}" placeholders; use base::Quote where a quoted text is meant.
  void Info(std::string_view event, std::string_view ref, std::string_view text);
  template <class... Args>
    requires(sizeof...(Args) > 0)
  void Info(std::string_view event, std::string_view ref, fmt::format_string<Args...> format, Args&&... args) {
    Info(event, ref, std::string_view(fmt::format(format, std::forward<Args>(args)...)));
  }

  // A problem line: the code's level, the text "<ID>: <message>", and the
  // advice line under it.
  void Problem(const Code& code, std::string_view event, std::string_view ref, std::string_view message);
  template <class... Args>
    requires(sizeof...(Args) > 0)
  void Problem(const Code& code, std::string_view event, std::string_view ref, fmt::format_string<Args...> format,
               Args&&... args) {
    Problem(code, event, ref, std::string_view(fmt::format(format, std::forward<Args>(args)...)));
  }

  // A new reference ("F%04d"), recorded in refs.tsv with the key "-".
  std::string NewRef();
  // Binds a key (a queue item's id) to a reference; nothing when either is empty.
  void Bind(std::string_view key, std::string_view ref);
  // The reference bound to key, or "".
  std::string RefOf(std::string_view key);

  // Days that have a day file, newest first ("2025-04-01", ...).
  std::vector<std::string> Days() const;
  // The day file of a day.
  std::string Path(std::string_view day) const;
  // Entries of one day (the newest day when day is empty), newest first. With
  // problems_only INFO lines are left out; a non-empty query keeps entries whose
  // reference, event or text contains it (any case). limit <= 0 means 500.
  base::Result<std::vector<Entry>> Read(std::string_view day, bool problems_only, std::string_view query,
                                        int limit) const;
  // Deletes day files and refs.tsv lines older than 90 days.
  void Prune();

 private:
  friend std::shared_ptr<Log> Open(std::string dir);
  void Write(std::string_view level, std::string_view event, std::string_view ref, std::string_view text,
             std::string_view todo);
  // Appends one line to refs.tsv.
  void AppendRef(std::string_view day, std::string_view key, std::string_view ref) REQUIRES(mu_);
  void LoadRefs();

  mutable base::Mutex mu_;
  int64_t seq_ GUARDED_BY(mu_) = 0;
  std::map<std::string, std::string, std::less<>> refs_ GUARDED_BY(mu_);
  std::string full_day_ GUARDED_BY(mu_);
  // refs.tsv ends in a torn line (a crash in the middle of an append): the next
  // line must start on a fresh line.
  bool refs_torn_ GUARDED_BY(mu_) = false;
};

// The log of a folder; it never fails and creates nothing (the first line makes
// the folder). Loads the references of refs.tsv.
std::shared_ptr<Log> Open(std::string dir);

// Keeps only the digits of text; with more than five, all but the last five
// become "*". A text without digits gives "".
std::string Mask(std::string_view text);

// Replaces credentials by "[removed]": bearer values, and assignments to a
// credential word (token, secret, password, passwd, api key, authorization)
// with their value and any scheme word such as Basic or Bearer before it. The
// one credential step of every text written for support.
std::string RemoveCredentials(std::string_view text);

// Cleans text meant for support: WhatsApp addresses shrink to the number, long
// digit runs are masked, credentials become "[removed]" (a scheme word such as
// Basic or Bearer included) and e-mail addresses "[e-mail removed]".
std::string Scrub(std::string_view text);

}  // namespace velqor::supportlog
