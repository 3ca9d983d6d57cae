// libFuzzer entry: TallyPrime's XML answers and the amount and date texts inside them.
// The token reader and the bill reader must return for any bytes; amounts are always
// finite numbers; a date that reads is a midnight UTC that reads back the same from
// its YYYYMMDD form; cleaned text keeps no raw control characters.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "base/charset.h"
#include "internal/tally/internal.h"
#include "internal/tally/tally.h"

using namespace velqor;
using namespace velqor::tally;

namespace {

void checkDate(std::string_view s) {
  base::Time t = parseDate(s);
  if (base::IsZero(t)) return;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  if (secs % 86400 != 0) abort();
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  char buf[32];
  snprintf(buf, sizeof buf, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  if (tm.tm_year + 1900 >= 1000 && tm.tm_year + 1900 <= 9999 && parseDate(buf) != t) abort();
}

void checkAmount(std::string_view s) {
  if (!std::isfinite(parseAmount(s)) || !std::isfinite(owedAmount(s))) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string text = base::DecodeWindowsText(bytes);
  std::string cleaned = clean(text);
  for (unsigned char c : cleaned) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') abort();
  }

  int depth = 0;
  XMLEvents ev;
  ev.start = [&](const std::string&, const auto&) { depth++; };
  ev.end = [&](const std::string&) {
    if (--depth < 0) abort();  // an end without its start
  };
  ev.text = [&](const std::string& t) {
    if (t.size() < 64) {
      checkAmount(t);
      checkDate(t);
    }
  };
  (void)readXML(text, ev);
  (void)walk(text, [](const std::string&, const Table&, const Table&) {});
  base::Time now = base::Time{} + std::chrono::hours(24 * 20000);
  if (auto bills = ParseBills(text, now)) {
    for (const auto& b : *bills) {
      if (b.Party.empty() || !std::isfinite(b.Amount)) abort();
    }
  }
  if (size < 64) {
    checkAmount(bytes);
    checkDate(bytes);
  }
  return 0;
}
