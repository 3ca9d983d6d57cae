/*
 * Options are registered first, each call returning a pointer to a value that starts at its
 * default. Parse then walks the arguments, looks each name up in flags_ and lets Set convert the
 * text and write through that same storage. Set also records the name in given_, which tells an
 * option given explicitly from one left at its default. Whatever follows the options ends up in
 * rest_, and Usage prints the registered entries.
 */
#include "base/flags.h"

#include <charconv>

namespace base {

const Error ErrHelp("flag: help requested");

// The value has its own heap allocation, so moving the Flag into the map leaves the returned
// pointer valid for as long as the entry lives. Registering the same name again replaces the entry
// and frees the earlier value.
std::string* FlagSet::String(const std::string& name, const std::string& def, std::string usage) {
  Flag f{Kind::String, std::move(usage), def, std::make_unique<std::string>(def), nullptr, nullptr};
  auto* p = f.s.get();
  flags_[name] = std::move(f);
  return p;
}

bool* FlagSet::Bool(const std::string& name, bool def, std::string usage) {
  Flag f{Kind::Bool, std::move(usage), def ? "true" : "false", nullptr, std::make_unique<bool>(def), nullptr};
  auto* p = f.b.get();
  flags_[name] = std::move(f);
  return p;
}

int64_t* FlagSet::Int(const std::string& name, int64_t def, std::string usage) {
  Flag f{Kind::Int, std::move(usage), std::to_string(def), nullptr, nullptr, std::make_unique<int64_t>(def)};
  auto* p = f.i.get();
  flags_[name] = std::move(f);
  return p;
}

Status FlagSet::Set(Flag& f, const std::string& name, const std::string& value) {
  switch (f.kind) {
    case Kind::String:
      *f.s = value;
      break;
    case Kind::Bool:
      if (value == "1" || value == "t" || value == "T" || value == "true" || value == "TRUE" || value == "True") {
        *f.b = true;
      } else if (value == "0" || value == "f" || value == "F" || value == "false" || value == "FALSE" ||
                 value == "False") {
        *f.b = false;
      } else {
        return Fail(Error("invalid boolean value " + Quote(value) + " for -" + name + ": parse error"));
      }
      break;
    case Kind::Int: {
      int64_t v = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      // from_chars stops at the first character it cannot use, so the end pointer must be compared
      // too: "80x" parses 80 but is refused. Numbers outside int64_t fail through ec.
      if (ec != std::errc() || p != value.data() + value.size() || value.empty()) {
        return Fail(Error("invalid value " + Quote(value) + " for flag -" + name + ": parse error"));
      }
      *f.i = v;
      break;
    }
  }
  // Reached only after a successful conversion, so a rejected value neither changes the option nor
  // marks it as given.
  given_.insert(name);
  return Ok();
}

// Options take effect one by one. When a later argument fails, the earlier ones stay set and rest_
// stays empty.
Status FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" counts as an ordinary argument and ends the options, as does anything without a
    // leading dash.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string body = a.substr(dashes);
    // Refuses forms such as "---x" and "-=x", which leave no usable name.
    if (body.empty() || body[0] == '-' || body[0] == '=') return Fail(Error("bad flag syntax: " + a));
    std::string name = body, value;
    bool has_value = false;
    // Only the first '=' splits, so "-data=a=b" gives the value "a=b".
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Checked only after the lookup fails, so a registered "h" or "help" option takes
      // precedence.
      if (name == "help" || name == "h") return Fail(ErrHelp);
      return Fail(Error("flag provided but not defined: -" + name));
    }
    Flag& f = it->second;
    // A boolean never consumes the next argument: in "-fake false" the option becomes true and
    // "false" ends the options.
    if (f.kind == Kind::Bool) {
      if (auto r = Set(f, name, has_value ? value : "true"); !r) return r;
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return Fail(Error("flag needs an argument: -" + name));
      // The next argument is taken whatever it looks like, so "-port -5" sets -5.
      value = args[++i];
    }
    if (auto r = Set(f, name, value); !r) return r;
  }
  // i is at the first non-option or just past "--"; when every argument was consumed it equals the
  // size and rest_ is empty.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return Ok();
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, f] : flags_) {
    out += "  -" + name;
    if (f.kind == Kind::String) out += " string";
    if (f.kind == Kind::Int) out += " int";
    out += "\n    \t" + f.usage;
    // A default equal to the type's zero value is left out of the text.
    bool zero = (f.kind == Kind::String && f.def_text.empty()) || (f.kind == Kind::Bool && f.def_text == "false") ||
                (f.kind == Kind::Int && f.def_text == "0");
    if (!zero) out += " (default " + (f.kind == Kind::String ? Quote(f.def_text) : f.def_text) + ")";
    out += "\n";
  }
  return out;
}

}  // namespace base
