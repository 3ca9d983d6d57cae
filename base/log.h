// Levelled, structured logging: a message plus key/value fields, with named sub-loggers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/time.h"

namespace base {

enum class Level { Trace = -1, Debug = 0, Info = 1, Warn = 2, Error = 3 };
std::string_view LevelName(Level l);  // "trace", "debug", "info", "warn", "error"

// A list of texts is written as a JSON list in every form, so an entry holding a
// blank stays one entry.
using FieldValue = std::variant<std::string, int64_t, double, bool, std::vector<std::string>>;
struct Field {
  std::string key;
  FieldValue value;
  Field(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Field(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Field(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Field(std::string k, bool v) : key(std::move(k)), value(v) {}
  Field(std::string k, double v) : key(std::move(k)), value(v) {}
  Field(std::string k, std::vector<std::string> v) : key(std::move(k)), value(std::move(v)) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  Field(std::string k, I v) : key(std::move(k)), value(static_cast<int64_t>(v)) {}
};
using Fields = std::vector<Field>;

struct Record {
  Time time;
  Level level;
  std::string logger;  // sub-logger path, "" for the root
  std::string message;
  Fields fields;
};

// Where records go. Implementations must be safe to call from many threads.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(const Record& r) = 0;
};

class Logger {
 public:
  // A logger that drops everything.
  Logger();
  Logger(std::shared_ptr<Sink> sink, Level min = Level::Info, std::string name = "");

  void Log(Level l, std::string_view msg, Fields fields = {}) const;
  void Trace(std::string_view msg, Fields fields = {}) const { Log(Level::Trace, msg, std::move(fields)); }
  void Debug(std::string_view msg, Fields fields = {}) const { Log(Level::Debug, msg, std::move(fields)); }
  void Info(std::string_view msg, Fields fields = {}) const { Log(Level::Info, msg, std::move(fields)); }
  void Warn(std::string_view msg, Fields fields = {}) const { Log(Level::Warn, msg, std::move(fields)); }
  void Error(std::string_view msg, Fields fields = {}) const { Log(Level::Error, msg, std::move(fields)); }
  bool Enabled(Level l) const { return sink_ && l >= min_; }

  // A named sub-logger: names join with "/" ("Client/Recv").
  Logger Sub(std::string_view name) const;
  // The same logger with fields added to every record.
  Logger With(Fields fields) const;
  const std::string& Name() const { return name_; }

 private:
  std::shared_ptr<Sink> sink_;
  Level min_ = Level::Info;
  std::string name_;
  Fields extra_;
};

// Fans records out to several sinks.
class TeeSink : public Sink {
 public:
  explicit TeeSink(std::vector<std::shared_ptr<Sink>> sinks) : sinks_(std::move(sinks)) {}
  void Write(const Record& r) override {
    for (auto& s : sinks_) s->Write(r);
  }

 private:
  std::vector<std::shared_ptr<Sink>> sinks_;
};

// Writes each record as a line through a function (a file, a rotating log, a stream).
class LineSink : public Sink {
 public:
  enum class Form { JSON, Console, ConsoleColour };
  LineSink(Form form, std::function<void(std::string_view line)> out) : form_(form), out_(std::move(out)) {}
  void Write(const Record& r) override;

 private:
  Form form_;
  std::function<void(std::string_view)> out_;
};

// Keeps every record, for tests.
class CaptureSink : public Sink {
 public:
  void Write(const Record& r) override;
  std::vector<Record> Records() const;
  // "level logger: message key=value ..." per record, for simple assertions.
  std::vector<std::string> Lines() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

// One JSON object per line (without the line break): "level", then "sublogger" when the
// record comes from a named sub-logger, then the fields in the order given, then "time"
// (local, whole seconds, with the zone offset), last "message" when it is not empty.
std::string FormatJSONLine(const Record& r);
// The short console form: "15:04:05 INF message sublogger=name key=value".
std::string FormatConsoleLine(const Record& r, bool colour);

}  // namespace base
