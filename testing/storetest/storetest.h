// Helpers for the tests of app.db and of the packages that queue rows in it: a fresh
// app.db in its own temporary folder, and rows moved as a number's worker would.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "internal/store/store.h"
#include "testing/testenv/testenv.h"

namespace storetest {

namespace store = velqor::store;

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> n{0};
    path_ = std::filesystem::temp_directory_path() /
            ("store-test-" + std::to_string(testenv::Pid()) + "-" + std::to_string(n++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::shared_ptr<store::DB> MustOpen(const std::string& path) {
  auto db = store::Open(base::Context::Background(), path);
  EXPECT_TRUE(db) << (db ? "" : db.error().What());
  return db ? *db : nullptr;
}

// The statuses a repeated request may find its earlier row in, as the number's
// worker leaves a row: queued (untouched), scheduled (a retry), blocked (held, the
// number not linked), failed_final and sent.
inline const std::vector<std::string>& EarlierStatuses() {
  static const std::vector<std::string> all = {store::StatusQueued, store::StatusScheduled, store::StatusBlocked,
                                               store::StatusFailedFinal, store::StatusSent};
  return all;
}

// Puts every due row of the number into status as its worker would.
inline void MoveDueRowsTo(store::DB& db, const std::string& profile, const std::string& status, base::Time now) {
  if (status == store::StatusQueued) return;
  auto bg = base::Context::Background();
  std::vector<std::string> ids;
  for (;;) {
    auto c = db.ClaimDue(bg, profile, now);
    ASSERT_TRUE(c) << c.error().What();
    if (!*c) break;
    ids.push_back((*c)->ID);
  }
  for (const auto& id : ids) {
    if (status == store::StatusScheduled) {
      ASSERT_TRUE(db.Fail(bg, id, "connection lost", false, now + std::chrono::minutes(1), now));
    } else if (status == store::StatusBlocked) {
      ASSERT_TRUE(db.Block(bg, id, "WhatsApp is not linked for this profile", now));
    } else if (status == store::StatusFailedFinal) {
      ASSERT_TRUE(db.Fail(bg, id, "number is not on WhatsApp", true, now, now));
    } else {
      ASSERT_TRUE(db.Complete(bg, id, "sent", "wamid-" + id, now));
    }
  }
}

// The number is linked again: its held rows are released, and its worker sends
// every row that is due from then on. Answers the messages sent, per recipient.
inline std::map<std::string, int> SendAfterLink(store::DB& db, const std::string& profile, base::Time now) {
  auto bg = base::Context::Background();
  std::map<std::string, int> sent;
  EXPECT_TRUE(db.ReleaseBlocked(bg, profile, now));
  // Late enough for every retry to be due.
  const base::Time later = now + std::chrono::hours(1);
  for (;;) {
    auto c = db.ClaimDue(bg, profile, later);
    EXPECT_TRUE(c);
    if (!c || !*c) break;
    EXPECT_TRUE(db.Complete(bg, (*c)->ID, "sent", "wamid-" + (*c)->ID, later));
    sent[(*c)->Recipient]++;
  }
  return sent;
}

}  // namespace storetest
