// The logging interface every part of the client library logs through, a logger that
// discards everything, and the adapter onto the program's levelled logger.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"

namespace corvimbel::log {

class Logger;
using LoggerPtr = std::shared_ptr<Logger>;

class Logger {
 public:
  virtual ~Logger() = default;

  // One already formatted line at the level.
  virtual void Write(base::Level level, std::string_view message) = 0;
  // A child logger for a module; its lines carry the module path.
  virtual LoggerPtr Sub(std::string_view module) = 0;
  // False when lines at the level go nowhere (formatting is skipped then).
  virtual bool Enabled(base::Level level) const { return true; }

  // fmt-style formats ("{}"); the message is the format applied to the arguments.
  template <class... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) {
    Logf(base::Level::Debug, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) {
    Logf(base::Level::Error, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... a) {
    Logf(base::Level::Info, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) {
    Logf(base::Level::Warn, f, std::forward<A>(a)...);
  }

 private:
  template <class... A>
  void Logf(base::Level level, fmt::format_string<A...> f, A&&... a) {
    if (!Enabled(level)) return;
    Write(level, fmt::format(f, std::forward<A>(a)...));
  }
};

// The one shared logger that discards everything; Sub gives itself.
LoggerPtr Noop();

// Wraps a levelled logger with an empty module path. Sub("Recv") gives a child whose
// lines carry the field "sublogger" = "Recv"; its Sub("X") carries "Recv/X".
LoggerPtr FromBase(base::Logger logger);

}  // namespace corvimbel::log
