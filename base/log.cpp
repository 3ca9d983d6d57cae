/*
 * Turns log calls into records and records into text. A Logger drops what is below its level,
 * joins its own fields with those of the call and passes the Record to its sink; derived loggers
 * are copies that use the same sink. CaptureSink keeps records in memory under a mutex, while
 * LineSink formats each one as JSON or console text and hands the line to its output function.
 */
#include "base/log.h"

#include <cstdio>

#include <fmt/format.h>

#include "base/json.h"

namespace base {

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Trace:
      return "trace";
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    case Level::Error:
      return "error";
  }
  // Reached only for a value outside the enum, which is then reported as info.
  return "info";
}

Logger::Logger() = default;
Logger::Logger(std::shared_ptr<Sink> sink, Level min, std::string name)
    : sink_(std::move(sink)), min_(min), name_(std::move(name)) {}

void Logger::Log(Level l, std::string_view msg, Fields fields) const {
  // Tested before the clock is read or a string copied, so a dropped message costs little.
  if (!Enabled(l)) return;
  Record r{Now(), l, name_, std::string(msg), {}};
  if (extra_.empty()) {
    r.fields = std::move(fields);
  } else {
    // extra_ is copied because this logger needs it for later calls. Its fields come first, and a
    // key present in both lists appears twice, since nothing is merged.
    r.fields = extra_;
    for (auto& f : fields) r.fields.push_back(std::move(f));
  }
  sink_->Write(r);
}

// Names nest with a slash: Sub("a") on an unnamed logger and then Sub("b") give "a/b". The logger
// it is called on does not change.
Logger Logger::Sub(std::string_view name) const {
  Logger l = *this;
  l.name_ = name_.empty() ? std::string(name) : name_ + "/" + std::string(name);
  return l;
}

Logger Logger::With(Fields fields) const {
  Logger l = *this;
  for (auto& f : fields) l.extra_.push_back(std::move(f));
  return l;
}

namespace {
std::string JSONList(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + QuoteJSON(list[i]);
  return out + "]";
}

// The console form: plain strings go out bare, without quotes or escapes. JSONValue differs only
// in quoting them.
std::string ValueText(const FieldValue& v) {
  struct V {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const std::vector<std::string>& l) const { return JSONList(l); }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return FormatFloat(d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
  };
  return std::visit(V{}, v);
}
}  // namespace

void CaptureSink::Write(const Record& r) {
  std::lock_guard<std::mutex> g(mu_);
  records_.push_back(r);
}

// Returns a copy, because a reference would be read after the lock is gone.
std::vector<Record> CaptureSink::Records() const {
  std::lock_guard<std::mutex> g(mu_);
  return records_;
}

std::vector<std::string> CaptureSink::Lines() const {
  std::vector<std::string> out;
  // Works on the copy from Records(), so the lock is not held while formatting. Locking mu_ here
  // as well would deadlock, as std::mutex is not recursive.
  for (const auto& r : Records()) {
    std::string line = std::string(LevelName(r.level)) + " ";
    if (!r.logger.empty()) line += r.logger + ": ";
    line += r.message;
    for (const auto& f : r.fields) line += " " + f.key + "=" + ValueText(f.value);
    out.push_back(std::move(line));
  }
  return out;
}

void CaptureSink::Clear() {
  std::lock_guard<std::mutex> g(mu_);
  records_.clear();
}

namespace {
std::string JSONValue(const FieldValue& v) {
  struct V {
    std::string operator()(const std::string& s) const { return QuoteJSON(s); }
    std::string operator()(const std::vector<std::string>& l) const { return JSONList(l); }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return FormatFloat(d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
  };
  return std::visit(V{}, v);
}
}  // namespace

// Built by hand to fix the order: level, sublogger, fields, time, message. Field keys are not
// compared with the built-in ones, so a field called "time" would put that key in the line twice.
std::string FormatJSONLine(const Record& r) {
  std::string out = "{\"level\":" + QuoteJSON(LevelName(r.level));
  if (!r.logger.empty()) out += ",\"sublogger\":" + QuoteJSON(r.logger);
  for (const auto& f : r.fields) out += "," + QuoteJSON(f.key) + ":" + JSONValue(f.value);
  // Cut to whole seconds before formatting.
  out += ",\"time\":" + QuoteJSON(FormatRFC3339Local(std::chrono::floor<std::chrono::seconds>(r.time)));
  if (!r.message.empty()) out += ",\"message\":" + QuoteJSON(r.message);
  out += "}";
  return out;
}

std::string FormatConsoleLine(const Record& r, bool colour) {
  LocalParts p = ToLocal(r.time);
  static const char* names[] = {"TRC", "DBG", "INF", "WRN", "ERR"};
  // Each level its own colour, so a warning does not read as an error at a glance.
  static const char* colours[] = {"\x1b[35m", "\x1b[36m", "\x1b[32m", "\x1b[33m", "\x1b[1;31m"};
  // Both tables start at trace, so this needs Level to run from -1 for Trace to 3 for Error. A new
  // level needs an entry in each table and a case in LevelName.
  int li = static_cast<int>(r.level) + 1;
  std::string out = fmt::format("{:02}:{:02}:{:02} ", p.hour, p.minute, p.second);
  // The time is grey and then reset; the level's colour stays open until the reset after the name.
  if (colour) out = "\x1b[90m" + out + "\x1b[0m" + colours[li];
  out += names[li];
  if (colour) out += "\x1b[0m";
  out += " " + r.message;
  if (!r.logger.empty()) out += " sublogger=" + r.logger;
  for (const auto& f : r.fields) out += " " + f.key + "=" + ValueText(f.value);
  return out;
}

// Makes one call to out_ per record with the newline already attached, so the output function
// receives a complete entry each time.
void LineSink::Write(const Record& r) {
  switch (form_) {
    case Form::JSON:
      out_(FormatJSONLine(r) + "\n");
      break;
    case Form::Console:
      out_(FormatConsoleLine(r, false) + "\n");
      break;
    case Form::ConsoleColour:
      out_(FormatConsoleLine(r, true) + "\n");
      break;
  }
}

}  // namespace base
