// The reminders' settings record and their texts: money, bill lines, wording and keys.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "base/json.h"
#include "base/strings.h"
#include "internal/reminders/internal.h"
#include "internal/reminders/reminders.h"
#include "internal/templates/templates.h"

namespace velqor::reminders {

using ojson = nlohmann::ordered_json;

// The starting point for Config, which lays the saved settings over it. GraceDays and MinAmount
// get their defaults only here, because withDefaults leaves a zero in them alone.
Config Defaults() {
  Config c;
  c.Host = "localhost";
  c.Port = 9000;
  c.EveryDays = 3;
  c.GraceDays = 1;
  c.MinAmount = 100;
  c.SendTime = "11:00";
  return c;
}

// Fills only fields where zero or empty cannot be meant. A zero grace period or minimum amount is
// a real choice and is kept.
Config withDefaults(Config c) {
  if (base::TrimASCIISpace(c.Host).empty()) c.Host = "localhost";
  if (c.Port == 0) c.Port = 9000;
  if (c.EveryDays == 0) c.EveryDays = 3;
  if (c.SendTime.empty()) c.SendTime = "11:00";
  return c;
}

// Turns a clock time into minutes after midnight: "11:00" gives 660 and "9:5" gives 545, as
// leading zeros are not required. minutes is written only on success. A second colon fails,
// because the part after the first one must be a number.
bool parseClock(std::string_view raw, int& minutes) {
  std::string s(base::TrimASCIISpace(raw));
  auto colon = s.find(':');
  if (colon == std::string::npos) return false;
  auto num = [](std::string_view t, int& out) {
    bool neg = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
      neg = t[0] == '-';
      t.remove_prefix(1);
    }
    // Nine digits at most keep v within an int, so the multiplication below cannot overflow.
    if (t.empty() || t.size() > 9) return false;
    int v = 0;
    for (char ch : t) {
      if (ch < '0' || ch > '9') return false;
      v = v * 10 + (ch - '0');
    }
    out = neg ? -v : v;
    return true;
  };
  int h = 0, m = 0;
  if (!num(std::string_view(s).substr(0, colon), h) || !num(std::string_view(s).substr(colon + 1), m)) return false;
  if (h < 0 || h > 23 || m < 0 || m > 59) return false;
  minutes = h * 60 + m;
  return true;
}

// Checks a copy with the defaults filled in, so a zero port or an empty send time passes. The
// caller's record is not changed; Save fills in its own before storing.
base::Status Validate(const Config& in) {
  Config c = withDefaults(in);
  int mins = 0;
  if (c.Port < 1 || c.Port > 65535) return base::Fail("the TallyPrime port must be between 1 and 65535");
  if (c.EveryDays < 1 || c.EveryDays > 365) return base::Fail("remind each party every 1 to 365 days");
  if (c.GraceDays < 0 || c.GraceDays > 365) return base::Fail("the grace period must be 0 to 365 days");
  // NaN compares false with everything, so the test for a negative alone would let it through.
  if (c.MinAmount < 0 || std::isnan(c.MinAmount)) return base::Fail("the minimum amount cannot be negative");
  if (!parseClock(c.SendTime, mins)) return base::Fail("the send time must look like 11:00");
  return {};
}

// The keys have to match those FromJSON looks for: one added only here would be saved but never
// read back.
ojson ToJSON(const Config& c) {
  ojson j;
  j["enabled"] = c.Enabled;
  j["host"] = c.Host;
  j["port"] = c.Port;
  j["company"] = c.Company;
  j["every_days"] = c.EveryDays;
  j["grace_days"] = c.GraceDays;
  j["min_amount"] = c.MinAmount;
  j["send_time"] = c.SendTime;
  j["excluded"] = ojson::array();
  for (const auto& e : c.Excluded) j["excluded"].push_back(e);
  j["profile_id"] = c.ProfileID;
  return j;
}

namespace {

bool Int(const ojson& v, int64_t& out) {
  // The unsigned test comes first because the library also counts unsigned values as integers, and
  // one above INT64_MAX would not fit. Numbers with a fraction part, even 3.0, are refused.
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(v.get<uint64_t>());
    return true;
  }
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return true;
  }
  return false;
}

}  // namespace

// Changes only the fields present in j; nulls and unknown keys are passed over, and key case is
// ignored. A bad field keeps its old value and the loop goes on, so after a strict failure c may
// already hold some new values. Lenient mode returns true whatever the input.
bool FromJSON(const ojson& j, Config& c, bool strict) {
  if (j.is_null()) return true;
  if (!j.is_object()) return !strict;
  bool ok = true;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    const ojson& v = it.value();
    if (v.is_null()) continue;
    bool good = true;
    auto str = [&](std::string& dst) {
      if (v.is_string())
        dst = v.get<std::string>();
      else
        good = false;
    };
    auto num = [&](int64_t& dst) {
      int64_t n = 0;
      if (Int(v, n))
        dst = n;
      else
        good = false;
    };
    if (base::EqualFoldASCII(k, "enabled")) {
      if (v.is_boolean())
        c.Enabled = v.get<bool>();
      else
        good = false;
    } else if (base::EqualFoldASCII(k, "host")) {
      str(c.Host);
    } else if (base::EqualFoldASCII(k, "port")) {
      num(c.Port);
    } else if (base::EqualFoldASCII(k, "company")) {
      str(c.Company);
    } else if (base::EqualFoldASCII(k, "every_days")) {
      num(c.EveryDays);
    } else if (base::EqualFoldASCII(k, "grace_days")) {
      num(c.GraceDays);
    } else if (base::EqualFoldASCII(k, "min_amount")) {
      if (v.is_number())
        c.MinAmount = v.get<double>();
      else
        good = false;
    } else if (base::EqualFoldASCII(k, "send_time")) {
      str(c.SendTime);
    } else if (base::EqualFoldASCII(k, "excluded")) {
      if (v.is_array()) {
        std::vector<std::string> list;
        for (const auto& e : v) {
          if (e.is_string())
            list.push_back(e.get<std::string>());
          else if (!e.is_null())
            good = false;
        }
        // For ["A", 5] lenient mode keeps "A", while strict mode leaves the old list in place and
        // fails. An empty array clears the list.
        if (good || !strict) c.Excluded = std::move(list);
      } else {
        good = false;
      }
    } else if (base::EqualFoldASCII(k, "profile_id")) {
      str(c.ProfileID);
    }
    if (!good) ok = false;
  }
  return ok || !strict;
}

std::string Money(double x) {
  double m = std::fabs(x);
  double whole = std::trunc(m);
  double cents = std::round((m - whole) * 100);
  // Rounding can reach a full unit: 99.996 gives cents of 100, which would print as "99.100"
  // without this carry to "100.00".
  if (cents >= 100) {
    whole += 1;
    cents = 0;
  }
  // The largest double has 309 digits before the point, so the buffer holds any finite amount.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", whole);
  std::string digits = buf;
  if (digits.size() > 3) {
    std::string last = digits.substr(digits.size() - 3);
    std::string head = digits.substr(0, digits.size() - 3);
    std::string grouped;
    // The first group takes one digit when head is odd in length, so that the rest divides into
    // pairs: 123456 has head "123" and becomes "1,23,456".
    size_t first = head.size() % 2 == 0 ? 2 : 1;
    grouped = head.substr(0, first);
    for (size_t i = first; i < head.size(); i += 2) grouped += "," + head.substr(i, 2);
    digits = grouped + "," + last;
  }
  std::snprintf(buf, sizeof buf, "%02d", static_cast<int>(cents));
  std::string out = digits + "." + buf;
  return x < 0 ? "-" + out : out;
}

// The day is taken straight from the time point, in UTC, with no shift to local time. It has no
// leading zero, as in "5-Apr-2024".
std::string dayText(base::Time t) {
  static constexpr const char* kMon[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
  return std::to_string(unsigned(ymd.day())) + "-" + kMon[unsigned(ymd.month()) - 1] + "-" +
         std::to_string(int(ymd.year()));
}

// Works on a sorted copy, so the candidate keeps its own order. Only the first ten bills are
// written, which bounds the message length; twelve bills end with "...and 2 more".
std::string billList(const std::vector<tally::Bill>& in) {
  std::vector<tally::Bill> bills = in;
  std::stable_sort(bills.begin(), bills.end(), [](const tally::Bill& a, const tally::Bill& b) {
    bool az = base::IsZero(a.Due), bz = base::IsZero(b.Due);
    // Bills without a due date go first. Two such bills compare as equal, which the sort requires,
    // and the stable sort then keeps them in their given order.
    if (az || bz) return az && !bz;
    return a.Due < b.Due;
  });
  std::string out;
  size_t n = std::min<size_t>(bills.size(), 10);
  for (size_t i = 0; i < n; ++i) {
    const auto& b = bills[i];
    if (i) out += "\n";
    out += b.Ref;
    if (!base::IsZero(b.Date)) out += " dated " + dayText(b.Date);
    out += ": Rs. " + Money(b.Amount);
    // A credit is money already paid: it is never overdue.
    if (b.OverdueDay > 0 && b.Amount >= 0) out += " (" + std::to_string(b.OverdueDay) + " days overdue)";
  }
  if (bills.size() > 10) out += "\n...and " + std::to_string(bills.size() - 10) + " more";
  return out;
}

std::string Message(std::string_view body, const std::string& company, const std::string& customer,
                    const std::function<int(int)>& pick, const Candidate& c) {
  templates::Values v = {
      {"PartyName", c.Party},
      {"CustomerName", customer},
      {"CompanyName", company},
      {"Amount", Money(c.Amount)},
      {"BillCount", std::to_string(c.Bills)},
      {"OverdueDays", std::to_string(c.OverdueDays)},
      {"BillList", billList(c.billList)},
      {"OldestDueDate", base::IsZero(c.OldestDue) ? "" : dayText(c.OldestDue)},
  };
  // Spin works on the wording alone and the values go in afterwards, so characters in a party name
  // or bill reference are not taken for wording choices.
  return templates::Render(templates::Spin(body, pick), v);
}

// The key the queue uses to recognise a row it already has. An automatic run repeated on the same
// local day with the same party, number and amount gives the same key, so a retry does not queue
// it twice; a changed amount gives a new one.
std::string idemKey(const std::string& company_guid, const std::string& party, const std::string& number,
                    base::Time run, double amount, bool manual) {
  // Whole paise keep tiny floating-point differences out of the key: 1180.5 becomes 118050.
  auto paise = static_cast<long long>(std::round(amount * 100));
  std::string text = "reminder|" + company_guid + "|" + base::ToLower(party) + "|" + number + "|" +
                     base::LocalDate(run) + "|" + std::to_string(paise);
  // A manual send adds its time to the microsecond, such as "|143005.123456", so a deliberate
  // repeat on the same day is not treated as a duplicate.
  if (manual) {
    auto lp = base::ToLocal(run);
    char buf[32];
    std::snprintf(buf, sizeof buf, "|%02d%02d%02d.%06lld", lp.hour, lp.minute, lp.second,
                  static_cast<long long>(lp.nanos / 1000));
    text += buf;
  }
  return base::Sha256Hex(text);
}

std::string fmtTime(base::Time t) { return base::IsZero(t) ? "0001-01-01T00:00:00Z" : base::FormatRFC3339(t); }

// numbers and billList stay internal and are not written out; their content shows only through
// mobile and message. skip is left out when there is no reason.
ojson ToJSON(const Candidate& c) {
  ojson j;
  j["party"] = c.Party;
  j["mobile"] = c.Mobile;
  j["amount"] = c.Amount;
  j["amount_text"] = c.AmountText;
  j["bills"] = c.Bills;
  j["oldest_due"] = fmtTime(c.OldestDue);
  j["overdue_days"] = c.OverdueDays;
  j["message"] = c.Message;
  j["send"] = c.Send;
  if (!c.Skip.empty()) j["skip"] = c.Skip;
  return j;
}

// profileID is not part of the output; only the label or the reason for having no sender is.
ojson ToJSON(const Plan& p) {
  ojson j;
  j["company"] = p.Company;
  j["company_guid"] = p.GUID;
  j["profile"] = p.Profile;
  j["profile_err"] = p.ProfileErr;
  j["candidates"] = ojson::array();
  for (const auto& c : p.Candidates) j["candidates"].push_back(ToJSON(c));
  return j;
}

ojson ToJSON(const Result& r) {
  ojson j;
  j["at"] = base::IsZero(r.At) ? "0001-01-01T00:00:00Z" : base::FormatRFC3339Local(r.At);
  j["queued"] = r.Queued;
  j["skipped"] = r.Skipped;
  j["duplicate"] = r.Duplicate;
  if (!r.Error.empty()) j["error"] = r.Error;
  return j;
}

// last_result is null when no readable result is stored, so the key is present either way.
ojson ToJSON(const Status& s) {
  ojson j;
  j["last_run"] = s.LastRun;
  j["last_result"] = s.LastResult ? ToJSON(*s.LastResult) : ojson(nullptr);
  j["next_run"] = s.NextRun;
  return j;
}

// Reads back what ToJSON wrote for a Result. Unlike the lenient settings reader, one field of the
// wrong type discards the whole result, so Status shows none rather than a half-filled one.
// Missing fields and nulls keep their initial values.
std::optional<Result> resultFromJSON(std::string_view text) {
  auto j = base::ParseOrderedJSON(text);
  if (!j || !j->is_object()) return std::nullopt;
  Result r;
  for (auto it = j->begin(); it != j->end(); ++it) {
    const auto& v = it.value();
    const std::string& k = it.key();
    if (v.is_null()) continue;
    int64_t n = 0;
    if (base::EqualFoldASCII(k, "at")) {
      if (!v.is_string() || !base::ParseRFC3339(v.get<std::string>(), r.At)) return std::nullopt;
    } else if (base::EqualFoldASCII(k, "queued") || base::EqualFoldASCII(k, "skipped") ||
               base::EqualFoldASCII(k, "duplicate")) {
      if (!Int(v, n)) return std::nullopt;
      (base::EqualFoldASCII(k, "queued") ? r.Queued : base::EqualFoldASCII(k, "skipped") ? r.Skipped : r.Duplicate) = n;
    } else if (base::EqualFoldASCII(k, "error")) {
      if (!v.is_string()) return std::nullopt;
      r.Error = v.get<std::string>();
    }
  }
  return r;
}

}  // namespace velqor::reminders
