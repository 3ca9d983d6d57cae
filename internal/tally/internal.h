// The gateway client's inner steps, shared by its files and reachable by its tests.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace velqor::tally {

// The request text: header, static variables (the company escaped when not empty,
// then extra), then the inline definitions.
std::string envelope(std::string_view type, std::string_view id, std::string_view company, std::string_view inline_defs,
                     std::string_view extra_vars);
// A text as XML character data.
std::string esc(std::string_view s);
// Drops references to control characters and raw control characters (tab, line feed
// and carriage return stay); bytes that are not UTF-8 become U+FFFD.
std::string clean(std::string_view s);
// The number of an amount text, sign kept, with grouping commas and Dr/Cr removed;
// 0 when unreadable.
double parseAmount(std::string_view s);
// What a party owes by an amount text: Dr is owed, Cr is a credit; a bare number
// follows TallyPrime's sign, where debits are negative.
double owedAmount(std::string_view s);
// Midnight UTC of the date; the zero time when no known form fits.
base::Time parseDate(std::string_view s);
// "YYYYMMDD" of the first day of the financial year holding now, and of now (local).
std::pair<std::string, std::string> reportRange(base::Time now);

// The lenient XML token stream. Undefined or malformed entity references stay in the
// text as written; an end tag that does not match closes the open elements above it.
// Text comes as one call per run between two pieces of markup.
struct XMLEvents {
  std::function<void(const std::string& name, const std::vector<std::pair<std::string, std::string>>& attrs)> start;
  std::function<void(const std::string& name)> end;
  std::function<void(const std::string& text)> text;
};
// TallyPrime's reports nest a handful of levels and hold some elements per bill or
// ledger; an answer far past either is not a report, and reading it whole would take
// gigabytes (a stack entry per level, a record per element) that the service keeps.
// The same holds for one element with a host of attributes, and for one text, value
// or tag of many megabytes: a report's whole may be large, each of its pieces is
// small. Such an answer fails before any event is handed on.
struct XMLLimits {
  size_t depth = 100;
  size_t elements = 2000000;
  size_t attributes = 1000;  // of one element
  size_t value = 1 << 20;    // bytes of one text (between two pieces of markup), CDATA section or attribute value
  size_t tag = 4 << 20;      // bytes of one start tag with its attributes, comment or processing instruction
};
base::Status readXML(std::string_view doc, const XMLEvents& ev, const XMLLimits& limits = {});

using Table = std::map<std::string, std::string>;
// Calls visit(name as written, attributes by upper-cased name, child texts by
// upper-cased name) for every element as it closes.
base::Status walk(std::string_view doc,
                  const std::function<void(const std::string& name, const Table& attrs, const Table& children)>& visit);

}  // namespace velqor::tally
