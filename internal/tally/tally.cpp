/*
 * Asks TallyPrime's HTTP gateway for companies, ledgers and unpaid bills and turns its XML answers
 * into plain records. Each query builds a request with envelope, sends it through post, which
 * returns cleaned text, and hands that to walk or, for bills, to ParseBills. Companies and ledgers
 * are nested elements, read as each one closes; bills arrive as a flat run of elements and need a
 * parser that remembers the current bill. Failures carry a message written for the user.
 */
#include "internal/tally/tally.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>

#include "base/charset.h"
#include "base/strings.h"
#include "internal/tally/internal.h"

namespace velqor::tally {

namespace {

// 64 MiB, the most of one answer that is held in memory.
constexpr size_t kMaxAnswer = size_t(64) << 20;

// The collection name must equal the id passed to envelope in Companies, as kLedgersTDL's must in
// Ledgers.
constexpr char kCompaniesTDL[] =
    "<TDL><TDLMESSAGE><COLLECTION NAME=\"VQCompanies\" ISMODIFY=\"No\"><TYPE>Company</TYPE>"
    "<FETCH>Name, GUID</FETCH></COLLECTION></TDLMESSAGE></TDL>";
constexpr char kLedgersTDL[] =
    "<TDL><TDLMESSAGE><COLLECTION NAME=\"VQLedgers\" ISMODIFY=\"No\"><TYPE>Ledger</TYPE>"
    "<FETCH>Name, Parent, LedgerMobile, LedgerContact</FETCH></COLLECTION></TDLMESSAGE></TDL>";

std::string Get(const Table& t, const std::string& key) {
  auto it = t.find(key);
  return it == t.end() ? "" : it->second;
}

// The name of a COMPANY or LEDGER element: its NAME attribute, else its NAME child.
std::string NameOf(const Table& attrs, const Table& children) {
  std::string n = Get(attrs, "NAME");
  return n.empty() ? Get(children, "NAME") : n;
}

// At most n bytes of s, not cutting a UTF-8 sequence.
std::string_view Head(std::string_view s, size_t n) {
  // Past this check s[n] exists, so the loop may look at the first byte to be cut off. For "aé" (3
  // bytes) and n = 2 that byte continues the "é", so n drops to 1 and "a" is returned.
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

}  // namespace

base::Error Fail(std::string msg) {
  // Copied first, because msg is moved from in the call below and the order in which arguments are
  // evaluated is not fixed.
  std::string text = msg;
  return base::Error::Typed(Error{std::move(msg)}, std::move(text));
}

Client New(std::string host, int port) {
  Client c;
  c.Host = host.empty() ? "localhost" : std::move(host);
  c.Port = port;
  c.HTTP.timeout = std::chrono::seconds(60);
  // The gateway is on this PC or the business's own network: never through a proxy.
  c.HTTP.proxy = "none";
  c.Now = [] { return base::Now(); };
  return c;
}

// Now may be empty in a Client that was not made by New.
base::Time Client::now() const { return Now ? Now() : base::Now(); }

base::Result<std::string> Client::post(const base::Context& ctx, const std::string& request) const {
  base::HTTPRequest req;
  req.method = "POST";
  std::string host = Host;
  // A bare IPv6 address needs brackets, or its colons would run into the port: "::1" becomes
  // "[::1]".
  if (host.find(':') != std::string::npos && !host.starts_with("[")) host = "[" + host + "]";
  req.url = "http://" + host + ":" + std::to_string(Port);
  req.headers.push_back({"Content-Type", "text/xml; charset=utf-8"});
  req.body = request;
  std::string body;
  // Tells a gateway that broke off from one that was never reached; the two need different advice.
  bool answered = false;
  base::HTTPOptions opts = HTTP;
  opts.max_body = 0;
  opts.sink = [&](const char* data, size_t n) {
    answered = true;
    // Cannot wrap below zero: body is never filled beyond kMaxAnswer.
    size_t room = kMaxAnswer - body.size();
    if (n > room) {
      body.append(data, room);  // the rest is not read
      return false;
    }
    body.append(data, n);
    return true;
  };
  auto res = base::DoHTTP(ctx, req, opts);
  if (!res) {
    if (answered) return base::Fail(Fail("TallyPrime stopped answering: " + res.error().What()));
    return base::Fail(Fail("Cannot reach TallyPrime at " + Host + ":" + std::to_string(Port) +
                           ". Open TallyPrime, load the company and enable the gateway (F1 > Settings > "
                           "Connectivity), then check the port."));
  }
  if (res->status != 200) {
    return base::Fail(Fail("TallyPrime answered with an error (HTTP " + std::to_string(res->status) + ")."));
  }
  // Decoding must come before clean, which replaces bytes that are not UTF-8 and would spoil text
  // in another encoding.
  return clean(base::DecodeWindowsText(body));
}

base::Result<std::vector<Company>> Client::Companies(const base::Context& ctx) const {
  auto answer = post(ctx, envelope("Collection", "VQCompanies", "", kCompaniesTDL, ""));
  if (!answer) return base::Fail(answer.error());
  std::vector<Company> out;
  auto st = walk(*answer, [&](const std::string& name, const Table& attrs, const Table& children) {
    // walk hands the name over as written but upper-cases the keys of its tables, so just the name
    // is converted here.
    if (base::ToUpperASCII(name) != "COMPANY") return;
    std::string n = NameOf(attrs, children);
    if (n.empty()) return;
    out.push_back({n, Get(children, "GUID")});
  });
  if (!st)
    return base::Fail(Fail("TallyPrime answered, but the answer could not be read (" + st.error().What() + ")."));
  return out;
}

base::Result<std::vector<Ledger>> Client::Ledgers(const base::Context& ctx, const std::string& company) const {
  auto answer = post(ctx, envelope("Collection", "VQLedgers", company, kLedgersTDL, ""));
  if (!answer) return base::Fail(answer.error());
  std::vector<Ledger> out;
  auto st = walk(*answer, [&](const std::string& name, const Table& attrs, const Table& children) {
    if (base::ToUpperASCII(name) != "LEDGER") return;
    std::string n = NameOf(attrs, children);
    if (n.empty()) return;
    out.push_back({n, Get(children, "LEDGERMOBILE"), Get(children, "LEDGERCONTACT"), Get(children, "PARENT")});
  });
  if (!st) {
    return base::Fail(Fail("TallyPrime answered, but the ledger list could not be read (" + st.error().What() + ")."));
  }
  return out;
}

base::Result<std::vector<Bill>> Client::Receivables(const base::Context& ctx, const std::string& company) const {
  // One moment serves both the report range and the overdue days, so the two agree even when the
  // request runs past midnight.
  base::Time t = now();
  auto [from, to] = reportRange(t);
  auto answer = post(ctx, envelope("Data", "Bills Receivable", company, "",
                                   "<SVFROMDATE>" + from + "</SVFROMDATE><SVTODATE>" + to + "</SVTODATE>"));
  if (!answer) return base::Fail(answer.error());
  auto bills = ParseBills(*answer, t);
  if (!bills) {
    return base::Fail(Fail("TallyPrime answered, but the bills could not be read (" + bills.error().What() + ")."));
  }
  // An empty list is a valid result if the answer has bill elements at all. Without them it is
  // more likely a message from Tally, so its beginning is quoted in the error.
  if (!bills->empty() || base::ToUpperASCII(*answer).find("<BILLFIXED") != std::string::npos) return bills;
  return base::Fail(Fail("TallyPrime sent no bills for " + base::Quote(company) +
                         ". Check that the company is loaded and spelled exactly as in Tally. Tally said: " +
                         std::string(base::TrimASCIISpace(Head(*answer, 300)))));
}

// A BILLFIXED start opens a bill, and the bill stays current after that element closes, so the
// amount, due date and overdue days that follow as siblings still land in it. The next BILLFIXED
// or the end of the answer completes it.
base::Result<std::vector<Bill>> ParseBills(std::string_view answer, base::Time now) {
  std::vector<Bill> out;
  std::optional<Bill> cur;
  std::vector<std::string> open;
  auto complete = [&] {
    // A bill without a party is dropped, as there is nobody to assign it to.
    if (!cur || cur->Party.empty()) return;
    // Fills in the days when the report gave none or 0. Due at midnight on April 1 and now April
    // 11, 05:00 UTC, is 245 hours, and 245 / 24 gives 10. A due date still ahead gives 0 or a
    // negative count.
    if (cur->OverdueDay == 0 && !base::IsZero(cur->Due)) {
      auto hours = std::chrono::duration_cast<std::chrono::hours>(now - cur->Due).count();
      cur->OverdueDay = static_cast<int>(hours / 24);
    }
    out.push_back(std::move(*cur));
  };
  XMLEvents ev;
  ev.start = [&](const std::string& name, const auto&) {
    open.push_back(base::ToUpperASCII(name));
    if (open.back() == "BILLFIXED") {
      // The previous bill must be stored before cur is replaced.
      complete();
      cur = Bill{};
    }
  };
  ev.end = [&](const std::string&) {
    if (!open.empty()) open.pop_back();
  };
  ev.text = [&](const std::string& raw) {
    std::string t(base::TrimASCIISpace(raw));
    if (t.empty() || !cur || open.empty()) return;
    const std::string& el = open.back();
    if (el == "BILLCL") {
      cur->Amount = owedAmount(t);
    } else if (el == "BILLDUE") {
      cur->Due = parseDate(t);
    } else if (el == "BILLDATE") {
      cur->Date = parseDate(t);
    } else if (el == "BILLREF") {
      cur->Ref = t;
    } else if (el == "BILLPARTY") {
      cur->Party = t;
    } else if (el == "BILLOVERDUE") {
      std::string_view v = t;
      bool neg = false;
      // The sign is taken off by hand because from_chars does not accept a "+".
      if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
        neg = v[0] == '-';
        v.remove_prefix(1);
      }
      long long n = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      // The whole text must be a number that fits: "12 days" leaves the count at 0, and complete
      // then works it out from the due date.
      if (!v.empty() && ec == std::errc() && p == v.data() + v.size() && n <= INT32_MAX) {
        cur->OverdueDay = static_cast<int>(neg ? -n : n);
      }
    }
  };
  auto st = readXML(answer, ev);
  // A read error discards the bills gathered so far, so a partial list never passes for the whole.
  if (!st) return base::Fail(st.error());
  // No further BILLFIXED follows the last bill, so it is stored here.
  complete();
  return out;
}

}  // namespace velqor::tally
