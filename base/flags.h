// Command-line options in the style the program's users know: "-name value",
// "-name=value", "--name", boolean flags alone or with "=true"/"=false"; parsing stops
// at the first argument that is not an option.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"

namespace base {

// Parse returns this (by identity) for "-h", "-help" and "--help".
extern const Error ErrHelp;  // "flag: help requested"

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  std::string* String(const std::string& name, const std::string& def, std::string usage);
  bool* Bool(const std::string& name, bool def, std::string usage);
  int64_t* Int(const std::string& name, int64_t def, std::string usage);

  // Parses args (without the program name). Errors carry the parser's message, e.g.
  // "flag provided but not defined: -x".
  Status Parse(const std::vector<std::string>& args);
  // The arguments after the options.
  const std::vector<std::string>& Args() const { return rest_; }
  // Whether an option was given on the command line.
  bool Given(const std::string& name) const { return given_.count(name) > 0; }
  // "Usage of <name>:" and one entry per option, sorted by name.
  std::string Usage() const;

 private:
  enum class Kind { String, Bool, Int };
  struct Flag {
    Kind kind;
    std::string usage;
    std::string def_text;
    std::unique_ptr<std::string> s;
    std::unique_ptr<bool> b;
    std::unique_ptr<int64_t> i;
  };
  Status Set(Flag& f, const std::string& name, const std::string& value);
  std::string name_;
  std::map<std::string, Flag> flags_;
  std::set<std::string> given_;
  std::vector<std::string> rest_;
};

}  // namespace base
