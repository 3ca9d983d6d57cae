/*
 * Provides the discarding logger and the adapter that forwards lines to a base logger. A child
 * adapter is built from the root logger and its full path, not from its parent's tagged logger, so
 * nesting does not stack "sublogger" fields.
 */
#include "corvimbel/log/log.h"

namespace corvimbel::log {
namespace {

class NoopLogger final : public Logger {
 public:
  void Write(base::Level, std::string_view) override {}
  LoggerPtr Sub(std::string_view) override { return Noop(); }
  bool Enabled(base::Level) const override { return false; }
};

class BaseAdapter final : public Logger {
 public:
  // root is the levelled logger as given; lines go to it with the module path added.
  BaseAdapter(std::string module, base::Logger root)
      : module_(std::move(module)),
        root_(root),
        logger_(module_.empty() ? std::move(root) : root.With({{"sublogger", module_}})) {}

  void Write(base::Level level, std::string_view message) override { logger_.Log(level, message); }
  bool Enabled(base::Level level) const override { return logger_.Enabled(level); }

  LoggerPtr Sub(std::string_view module) override {
    // An empty parent path adds no slash, so the first level is "Recv" and not "/Recv".
    std::string path = module_.empty() ? std::string(module) : fmt::format("{}/{}", module_, module);
    return std::make_shared<BaseAdapter>(std::move(path), root_);
  }

 private:
  // Members initialize in this order: root_ copies the argument before logger_ may move from it,
  // and logger_ reads the finished module_.
  std::string module_;
  base::Logger root_;
  base::Logger logger_;
};

}  // namespace

LoggerPtr Noop() {
  // Created on the first call and shared from then on, so callers may compare pointers.
  static LoggerPtr noop = std::make_shared<NoopLogger>();
  return noop;
}

LoggerPtr FromBase(base::Logger logger) { return std::make_shared<BaseAdapter>("", std::move(logger)); }

}  // namespace corvimbel::log
