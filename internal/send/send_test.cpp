// The pieces that decide a send request's outcome: the duplicate keys, the wait and
// the summary of the rows.
#include "internal/send/send.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velqor::send {
namespace {

// Checks idemKey, parseWait and summarize by calling them directly with fixed inputs, so no route,
// queue or database is involved. One SendRequest is reused for the keys, first with an idempotency
// key and then with it cleared. The summary cases run as two tables: rows of a fresh request, then
// rows that were all duplicates, where the sentence must come from the existing row's state.
TEST(SendHelpers, KeysWaitsAndSummaries) {
  EXPECT_EQ(Options{}.WaitMax, std::chrono::seconds(30));  // the longest wait unless the service says
  SendRequest r;
  r.company_guid = "guid-1";
  r.voucher_type = "sale";
  r.idempotency_key = "INV-7";
  // The digest is SHA-256 over "guid-1|sale|INV-7|919876543210". Changing the order, the separator
  // or the hash gives the same request another key, so a repeat would no longer match the row
  // queued before the change.
  EXPECT_EQ(idemKey("919876543210", r), "04530803aadbaf9e80c169789af0d55db480eb96d8804cf8e6f5a418a9d4aa20");
  EXPECT_NE(idemKey("919876543211", r), idemKey("919876543210", r));
  r.idempotency_key.clear();
  std::string a = idemKey("919876543210", r);
  // Without an idempotency key the result is the 6 characters of "adhoc|" and a 26-character ULID,
  // new on each call, so two such requests do not count as repeats.
  EXPECT_EQ(a.size(), 6u + 26u);
  EXPECT_EQ(a.rfind("adhoc|", 0), 0u);
  EXPECT_NE(a, idemKey("919876543210", r));

  auto limit = std::chrono::seconds(30);
  // The empty text has no digits; "0" and "-5" parse but are below one second; the others stop at
  // a character that is not a digit, a leading space included.
  for (std::string bad : {"", "0", "-5", "abc", "1.5", " 3"})
    EXPECT_EQ(parseWait(bad, limit), base::Duration::zero()) << bad;
  EXPECT_EQ(parseWait("7", limit), std::chrono::seconds(7));
  EXPECT_EQ(parseWait("+7", limit), std::chrono::seconds(7));
  EXPECT_EQ(parseWait("1000", limit), limit);
  // The largest value that still parses: it is compared with the limit before a Duration is made
  // from it, so it is capped and cannot overflow.
  EXPECT_EQ(parseWait("9223372036854775807", limit), limit);
  // The 19th nine takes the value past INT64_MAX, which gives no wait at all, not the limit.
  EXPECT_EQ(parseWait("99999999999999999999999", limit), base::Duration::zero());  // does not parse

  auto row = [](std::string status, std::string error = "") {
    ItemResult r;
    r.status = std::move(status);
    r.error = std::move(error);
    return r;
  };
  // With several failures the last row's error is told, so "a" then "b" gives "b". A blocked row
  // counts as pending and answers 202.
  struct Case {
    std::vector<ItemResult> rows;
    bool waited;
    int status;
    std::string message;
  } cases[] = {
      {{row("sent"), row("failed_final", "boom")}, true, 200, "Partial success: 1 sent, 1 failed. Last error: boom"},
      {{row("failed_final", "a"), row("cancelled", "b")}, true, 200, "Error: b"},
      {{row("queued")}, true, 202, "Queued: 1 message(s) will be sent shortly"},
      {{row("queued"), row("scheduled")}, false, 202, "2 queued"},
      {{row("blocked", "WhatsApp is not linked for this profile")},
       true,
       202,
       "Queued: 1 message(s) will be sent shortly"},
      {{row("read"), row("duplicate")}, false, 200, "1 message(s) sent successfully, 1 already sent earlier"},
      {{row("delivered")}, true, 200, "Process finished: 1 message(s) sent successfully"},
      {{row("duplicate")}, false, 200, "Already sent earlier"},
      {{}, false, 200, "Already sent earlier"},
  };
  for (const auto& c : cases) {
    auto [status, message] = summarize(c.rows, c.waited);
    EXPECT_EQ(status, c.status) << c.message;
    EXPECT_EQ(message, c.message);
  }

  // Only duplicates: the answer tells the existing row's real state, never "sent"
  // for a row that was not; the status word of each row stays "duplicate".
  auto dup = [](std::string existing, std::string error = "") {
    ItemResult r;
    r.status = "duplicate";
    r.existing_status = std::move(existing);
    r.existing_error = std::move(error);
    return r;
  };
  // Duplicates are not pending, so a scheduled one answers 200 even when waited is true. In the
  // last case the read row has nothing to report and is passed over, the cancelled row gives the
  // sentence, and the queued row is not reached.
  Case dups[] = {
      {{dup("sent")}, false, 200, "Already sent earlier"},
      {{dup("delivered"), dup("read")}, false, 200, "Already sent earlier"},
      {{dup("queued")}, false, 200, "Queued earlier, not sent yet"},
      {{dup("scheduled")}, true, 200, "Queued earlier, not sent yet"},
      {{dup("sending")}, false, 200, "Queued earlier, not sent yet"},
      {{dup("failed_final", "number is not on WhatsApp")}, false, 200, "Failed earlier: number is not on WhatsApp"},
      {{dup("failed_final")}, false, 200, "Failed earlier"},
      {{dup("blocked", "WhatsApp is not linked for this profile")},
       false,
       200,
       "Held earlier (WhatsApp is not linked for this profile): it will be sent when the number is linked again"},
      {{dup("blocked")}, false, 200, "Held earlier: it will be sent when the number is linked again"},
      {{dup("cancelled")}, false, 200, "Cancelled earlier"},
      {{dup("read"), dup("cancelled"), dup("queued")}, false, 200, "Cancelled earlier"},
  };
  for (const auto& c : dups) {
    auto [status, message] = summarize(c.rows, c.waited);
    EXPECT_EQ(status, c.status) << c.message;
    EXPECT_EQ(message, c.message);
  }
  // The existing row's error may reach the caller inside the sentence, but not as a member of the
  // row's JSON.
  for (const auto& c : dups) {
    for (const auto& r : c.rows) EXPECT_EQ(r.ToJSON().dump().find("existing_error"), std::string::npos);
  }
}

}  // namespace
}  // namespace velqor::send
