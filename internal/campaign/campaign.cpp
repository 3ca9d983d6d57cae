/*
 * Turns the raw bytes of a campaign's CSV into a List, or into one of three whole-file errors.
 * Parse settles encoding and delimiter first, then pulls records from CsvReader: the first record
 * that isn't blank must be the header, and each later one goes through detail::number. Such a row
 * ends up as invalid, duplicate or valid, so one bad row never fails the file.
 */
#include "internal/campaign/campaign.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <unordered_set>

#include "base/encoding.h"
#include "base/strings.h"
#include "internal/campaign/csv.h"

namespace velqor::campaign {

const base::Error ErrEmpty("The file is empty.");
const base::Error ErrNotText("The file is not plain text (UTF-8). Save it as \"CSV UTF-8\" and try again.");
const base::Error ErrNoHeader("The first row must be the header country_code,number");

namespace {

constexpr std::string_view kBadCountryCode = "the country code must be 1 to 4 digits, like 91";
constexpr std::string_view kNumberEmpty = "the number is empty";
constexpr std::string_view kNumberChars = "the number may only have digits, spaces and dashes";
constexpr std::string_view kTooShort = "the number is too short";
constexpr std::string_view kTooLong = "the number is too long";
constexpr size_t kMaxValueRunes = 60;

// False for empty input, so a caller that tests this first may then read s[0].
bool digitsOnly(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A short row or a column of -1 gives an empty view. The result points into rec, so it must be
// used before the next record is read.
std::string_view field(const std::vector<std::string>& rec, int col) {
  if (col < 0 || static_cast<size_t>(col) >= rec.size()) return {};
  return base::TrimSpace(rec[static_cast<size_t>(col)]);
}

bool blank(const std::vector<std::string>& rec) {
  for (const auto& cell : rec) {
    if (!base::TrimSpace(cell).empty()) return false;
  }
  return true;
}

// Joins the cells again without their quotes, so a quoted cell that holds the delimiter looks like
// two.
std::string ShortValue(const std::vector<std::string>& rec, char delim) {
  std::string joined;
  for (size_t i = 0; i < rec.size(); ++i) {
    if (i) joined.push_back(delim);
    joined += rec[i];
  }
  std::string_view v = base::TrimSpace(joined);
  size_t runes = 0, i = 0;
  while (i < v.size() && runes < kMaxValueRunes) {
    size_t len;
    base::DecodeRune(v, i, len);
    i += len;
    ++runes;
  }
  // Here i sits on a character boundary, so the cut never splits a UTF-8 sequence. Exactly 60
  // characters come back whole, with no ellipsis.
  if (i >= v.size()) return std::string(v);
  return std::string(v.substr(0, i)) + "\u2026";
}

}  // namespace

// The ordered type keeps row, value, reason in this order; plain json would sort the keys.
nlohmann::ordered_json ToJSON(const Problem& p) { return {{"row", p.Row}, {"value", p.Value}, {"reason", p.Reason}}; }

void List::bad(int row, std::string_view value, std::string_view reason) {
  ++Invalid;
  if (Problems.size() < kMaxProblems) Problems.push_back({row, std::string(value), std::string(reason)});
}

namespace detail {
// Read full only on true and reason only on false: a number of the wrong length has already been
// written to full.
bool number(std::string_view country_code, std::string_view num, std::string_view default_isd, std::string& full,
            std::string& reason) {
  std::string_view cc = country_code;
  if (cc.starts_with('+')) cc.remove_prefix(1);
  // A lone "+" is empty by now and takes the default as well.
  if (cc.empty()) cc = default_isd;
  if (cc.size() > 4 || !digitsOnly(cc) || cc[0] == '0') {
    reason = kBadCountryCode;
    return false;
  }
  if (num.empty()) {
    reason = kNumberEmpty;
    return false;
  }
  std::string n;
  n.reserve(num.size());
  for (size_t i = 0; i < num.size(); ++i) {
    char c = num[i];
    if (c == ' ' || c == '(' || c == ')' || c == '-' || c == '.') continue;
    // The loop goes byte by byte, so both bytes must be skipped; a leftover 0xA0 would fail the
    // digit check.
    if (static_cast<unsigned char>(c) == 0xC2 && i + 1 < num.size() && static_cast<unsigned char>(num[i + 1]) == 0xA0) {
      ++i;  // no-break space
      continue;
    }
    n.push_back(c);
  }
  std::string_view digits(n);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (!digitsOnly(digits)) {
    reason = kNumberChars;
    return false;
  }
  // Drops trunk zeros: 09876543210 becomes 9876543210. All zeros leave local empty and full as
  // just the country code, which is too short.
  size_t z = digits.find_first_not_of('0');
  std::string_view local = z == std::string_view::npos ? std::string_view{} : digits.substr(z);
  // Longer than 10 digits and starting with the code means the code is already there. With 91,
  // 919876543210 stays as it is, but the ten digits 9198765432 become 919198765432.
  if (local.size() > 10 && local.starts_with(cc)) {
    full.assign(local);
  } else {
    full.assign(cc);
    full += local;
  }
  if (full.size() < 8) {
    reason = kTooShort;
    return false;
  }
  if (full.size() > 15) {
    reason = kTooLong;
    return false;
  }
  return true;
}
}  // namespace detail

base::Result<List> Parse(std::string_view data, std::string_view default_isd) {
  // Left in place, the mark would stick to the first header name and hide that column.
  if (data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
  if (base::TrimSpace(data).empty()) return base::Fail(ErrEmpty);
  if (!base::ValidUTF8(data)) return base::Fail(ErrNotText);

  std::string_view first_line = data.substr(0, data.find_first_of("\r\n"));
  size_t semis = 0, commas = 0;
  for (char c : first_line) {
    if (c == ';') ++semis;
    if (c == ',') ++commas;
  }
  // A tie, including a line with neither, gives the comma.
  const char delim = semis > commas ? ';' : ',';

  CsvReader reader(data, delim);
  List list;
  std::unordered_set<std::string> seen;
  bool have_header = false;
  int number_col = -1, cc_col = -1;
  std::vector<std::string> rec;
  int line = 0;
  std::string full, reason;
  // The reader is lenient by design (stray quotes, ragged rows and an unclosed
  // quote at the end are all read as text), so no record is ever malformed and
  // "the row cannot be read" has no case here.
  while (reader.Next(rec, line)) {
    if (blank(rec)) continue;
    if (!have_header) {
      for (size_t i = 0; i < rec.size(); ++i) {
        std::string name = base::ToLowerASCII(base::TrimSpace(rec[i]));
        if (name == "number") number_col = static_cast<int>(i);
        if (name == "country_code") cc_col = static_cast<int>(i);
      }
      if (number_col < 0 || cc_col < 0) return base::Fail(ErrNoHeader);
      have_header = true;
      continue;
    }
    ++list.Rows;
    // Duplicates are judged on the full number, so "98765 43210" and "9876543210" under the same
    // code count as one.
    if (!detail::number(field(rec, cc_col), field(rec, number_col), default_isd, full, reason)) {
      list.bad(line, ShortValue(rec, delim), reason);
    } else if (!seen.insert(full).second) {
      ++list.Duplicates;
    } else {
      list.Numbers.push_back(full);
      ++list.Valid;
    }
  }
  // Reached by a file of nothing but delimiters, which isn't white space and so passed the first
  // check.
  if (!have_header) return base::Fail(ErrEmpty);
  // Not an error: Numbers still holds the whole list, and the caller has to look at this flag.
  list.TooMany = list.Valid > kMaxNumbers;
  return list;
}

std::string TooManyMessage(int valid) {
  return fmt::format(
      "The file has {} valid numbers. A campaign can have at most {}; split the list into smaller files.", valid,
      kMaxNumbers);
}

}  // namespace velqor::campaign
