// The attribute reader: typed getters that collect every problem instead of stopping.
#include <limits>

#include "corvimbel/binary/node.h"
#include "corvimbel/types/decimal.h"

namespace corvimbel::binary {
namespace {

// Only these spellings count; "tRUE" or an empty string is an error.
base::Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return base::Fail(base::Quote(s) + " is not a truth value (1, t, true, 0, f or false)");
}

// Puts key in place of the first "%s" in text, which must contain one. The key is copied as it is,
// so a percent sign in it has no effect.
std::string Named(std::string_view text, std::string_view key) {
  std::string out;
  size_t at = text.find("%s");
  out.append(text.substr(0, at));
  out.append(key);
  out.append(text.substr(at + 2));
  return out;
}

}  // namespace

// The pointer leads into the attribute map and is valid only as long as that entry is.
const Value* AttrUtility::Find(std::string_view key) const {
  auto it = attrs_->find(key);
  return it == attrs_->end() ? nullptr : &it->second;
}

// A missing attribute is recorded as an error only when required, but one of the wrong type is
// recorded even when optional. The second member of the pair tells an empty string that was
// present from no usable value.
std::pair<std::string, bool> AttrUtility::GetString(std::string_view key, bool required) {
  const Value* v = Find(key);
  if (!v) {
    if (required) errors_.emplace_back(Named("didn't find required attribute '%s'", key));
    return {"", false};
  }
  const std::string* s = v->AsString();
  if (!s) {
    errors_.emplace_back(Named("expected attribute '%s' to be string, but was ", key) + v->TypeName());
    return {"", false};
  }
  return {*s, true};
}

std::pair<types::JID, bool> AttrUtility::GetJID(std::string_view key, bool required) {
  const Value* v = Find(key);
  if (!v) {
    if (required) errors_.emplace_back(Named("didn't find required JID attribute '%s'", key));
    return {types::JID{}, false};
  }
  const types::JID* j = v->AsJID();
  if (!j) {
    errors_.emplace_back(Named("expected attribute '%s' to be JID, but was ", key) + v->TypeName());
    return {types::JID{}, false};
  }
  return {*j, true};
}

// GetString has already recorded a missing or mistyped attribute, so returning here without
// another error keeps it to one report per problem. GetUint64 and GetBool work the same way.
std::pair<int64_t, bool> AttrUtility::GetInt64(std::string_view key, bool required) {
  auto [text, found] = GetString(key, required);
  if (!found) return {0, false};
  auto n = types::ParseDecimal(text);
  if (!n) {
    errors_.push_back(base::Wrap(Named("failed to parse int in attribute '%s'", key), n.error()));
    return {0, false};
  }
  return {*n, true};
}

std::pair<uint64_t, bool> AttrUtility::GetUint64(std::string_view key, bool required) {
  auto [text, found] = GetString(key, required);
  if (!found) return {0, false};
  auto n = types::ParseUnsignedDecimal(text);
  if (!n) {
    errors_.push_back(base::Wrap(Named("failed to parse uint in attribute '%s'", key), n.error()));
    return {0, false};
  }
  return {*n, true};
}

std::pair<bool, bool> AttrUtility::GetBool(std::string_view key, bool required) {
  auto [text, found] = GetString(key, required);
  if (!found) return {false, false};
  auto b = ParseBool(text);
  if (!b) {
    errors_.push_back(base::Wrap(Named("failed to parse bool in attribute '%s'", key), b.error()));
    return {false, false};
  }
  return {*b, true};
}

// Reads whole seconds since the epoch. A value of 0 gives the default Time but still counts as
// found.
std::pair<base::Time, bool> AttrUtility::GetUnixTime(std::string_view key, bool required) {
  auto [n, found] = GetInt64(key, required);
  if (!found) return {base::Time{}, false};
  if (n == 0) return {base::Time{}, true};
  // Beyond about 292 years from the epoch nanoseconds no longer fit; keep the extreme.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  // kLimit is 9223372036 seconds; multiplying anything larger into nanoseconds would overflow 64
  // bits.
  if (n > kLimit || n < -kLimit) return {n > 0 ? base::Time::max() : base::Time::min(), true};
  return {base::Time{std::chrono::seconds(n)}, true};
}

std::pair<base::Time, bool> AttrUtility::GetUnixMilli(std::string_view key, bool required) {
  auto [n, found] = GetInt64(key, required);
  if (!found) return {base::Time{}, false};
  if (n == 0) return {base::Time{}, true};
  int64_t sec = n / 1000, ms = n % 1000;
  // Division rounds toward zero, so negative times need a borrow: -1500 splits into -1 s and -500
  // ms, which becomes -2 s and 500 ms, the same instant.
  if (ms < 0) {
    ms += 1000;
    sec -= 1;
  }
  // One second lower than in GetUnixTime, because up to 999 ms are added on top: 9223372036 s plus
  // 999 ms would no longer fit.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (sec > kLimit || sec < -kLimit) return {n > 0 ? base::Time::max() : base::Time::min(), true};
  return {base::Time{std::chrono::seconds(sec) + std::chrono::nanoseconds(ms * 1'000'000)}, true};
}

// An attribute of the wrong type also gives nullopt, but leaves an error behind that Error()
// reports.
std::optional<types::JID> AttrUtility::OptionalJID(std::string_view key) {
  auto [jid, found] = GetJID(key, false);
  if (!found) return std::nullopt;
  return jid;
}

// Meant to be asked after a run of getters, since they return defaults on failure and only this
// tells whether any went wrong. Asking does not clear the list.
base::Error AttrUtility::Error() const {
  if (errors_.empty()) return base::Error();
  return ErrorList{errors_}.AsError();
}

}  // namespace corvimbel::binary
