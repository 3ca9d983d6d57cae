// The client of TallyPrime's XML-over-HTTP gateway: the companies loaded in
// TallyPrime, the ledgers of one company, and its "Bills Receivable" report. Every
// failure is an Error whose text is a whole sentence for the dashboard user.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/httpclient.h"
#include "base/time.h"

namespace velqor::tally {

// A failure of TallyPrime's gateway. Reach it with err.As<tally::Error>(); only these
// keep a reminder day open for a retry, and the API answers them with 502.
struct Error {
  std::string Msg;
};
// The base::Error carrying an Error whose text is msg.
base::Error Fail(std::string msg);
// The TallyPrime failure in err's chain, or nullptr.
inline const Error* AsError(const base::Error& err) { return err.As<Error>(); }

struct Company {
  std::string Name;
  std::string GUID;
};

struct Ledger {
  std::string Name;
  std::string Mobile;   // as TallyPrime holds it; may hold several numbers
  std::string Contact;  // contact person
  std::string Parent;   // the ledger's group
};

// One outstanding bill of the Bills Receivable report.
struct Bill {
  std::string Party;
  std::string Ref;
  base::Time Date;  // zero when absent or unreadable
  base::Time Due;   // zero when absent or unreadable
  // What the party owes on this bill: positive for a debit (money owed), negative
  // for a credit (an advance or payment on account), which reduces what is owed.
  double Amount = 0;
  int OverdueDay = 0;  // negative for a bill not yet due, 0 when it cannot be told
};

// The receivables a reminder plan reads; Client is the real one.
class Source {
 public:
  virtual ~Source() = default;
  virtual base::Result<std::vector<Company>> Companies(const base::Context& ctx) const = 0;
  virtual base::Result<std::vector<Ledger>> Ledgers(const base::Context& ctx, const std::string& company) const = 0;
  virtual base::Result<std::vector<Bill>> Receivables(const base::Context& ctx, const std::string& company) const = 0;
};

class Client : public Source {
 public:
  std::string Host;
  int Port = 0;
  // Options of every exchange; New sets a 60 s limit on the whole exchange.
  base::HTTPOptions HTTP;
  // The clock for the report's dates and overdue days (local zone); unset: the system clock.
  std::function<base::Time()> Now;

  base::Result<std::vector<Company>> Companies(const base::Context& ctx) const override;
  base::Result<std::vector<Ledger>> Ledgers(const base::Context& ctx, const std::string& company) const override;
  // company: the name exactly as TallyPrime reported it.
  base::Result<std::vector<Bill>> Receivables(const base::Context& ctx, const std::string& company) const override;

  // One exchange: the decoded, cleaned answer text.
  base::Result<std::string> post(const base::Context& ctx, const std::string& request) const;
  base::Time now() const;
};

// An empty host becomes "localhost" (no trimming); the port is used unchanged.
Client New(std::string host, int port);

// The Bills Receivable report parser. The error is the XML reader's.
base::Result<std::vector<Bill>> ParseBills(std::string_view answer, base::Time now);

}  // namespace velqor::tally
