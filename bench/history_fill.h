// A long history of the queue for the benchmarks: `rows` rows over the year before
// yesterday across a few numbers, in one transaction, as years of sending leave them:
// sent, delivered and read rows with their message ids and send times, a few failed
// and cancelled ones, ids in time order as ULIDs are.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/sqlite.h"
#include "base/time.h"

namespace velqor::bench {

// The history spread over the numbers of ids in turn; a number not in app.db yet is
// added as a connected one (a linked number keeps its row). The empty text, or what
// failed.
inline std::string FillHistory(base::sqlite::DB& db, int64_t rows, const std::vector<std::string>& ids) {
  auto st = db.Transaction([&](base::sqlite::Tx& tx) -> base::Status {
    std::string number_of = "CASE i % " + std::to_string(ids.size());
    base::sqlite::Args args = {rows};
    for (size_t p = 0; p < ids.size(); ++p) {
      std::string phone = "91981000001" + std::to_string(p);
      auto r = tx.Exec(
          "INSERT OR IGNORE INTO profiles (id, label, created_at, updated_at, state, wa_jid, wa_phone) "
          "VALUES (?, ?, 't', 't', 'connected', ?, ?)",
          {ids[p], "Number " + std::to_string(p), phone + "@s.whatsapp.net", phone});
      if (!r) return base::Fail(r.error());
      number_of += " WHEN " + std::to_string(p) + " THEN ?";
      args.emplace_back(ids[p]);
    }
    number_of += " END";
    std::string end = base::FormatDBTime(base::Now() - std::chrono::hours(24)).substr(0, 19);
    args.insert(args.end(), {end, rows, rows});
    auto r = tx.Exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
        "INSERT INTO queue (id, profile_id, company_guid, voucher_type, recipient, idem_key, caption_raw, "
        "message_text, status, attempts, wa_message_id, created_at, updated_at, sent_at, delivered_at, read_at) "
        "SELECT printf('0H%024d', i), " +
            number_of +
            ", 'company-' || (i % 40), 'sale', "
            "printf('9198%08d', i % 100000), printf('hist|%d', i), 'Invoice', 'Invoice', "
            "CASE WHEN i % 50 = 0 THEN 'failed_final' WHEN i % 97 = 0 THEN 'cancelled' WHEN i % 3 = 0 THEN 'sent' "
            "WHEN i % 3 = 1 THEN 'delivered' ELSE 'read' END, 1, printf('3EB0%016X', i), t, t, "
            "CASE WHEN i % 50 = 0 OR i % 97 = 0 THEN '' ELSE t END, '', '' "
            "FROM (SELECT i, strftime('%Y-%m-%dT%H:%M:%S.000Z', ?, printf('-%d seconds', (? - i) * 31536000 / ?)) AS t "
            "FROM n)",
        args);
    if (!r) return base::Fail(r.error());
    return base::Ok();
  });
  return st ? std::string() : st.error().What();
}

// `numbers` numbers of their own, "P0", "P1", ...
inline std::string FillHistory(base::sqlite::DB& db, int64_t rows, int numbers) {
  std::vector<std::string> ids;
  ids.reserve(static_cast<size_t>(numbers));
  for (int p = 0; p < numbers; ++p) ids.push_back("P" + std::to_string(p));
  return FillHistory(db, rows, ids);
}

}  // namespace velqor::bench
