/*
 * Tests the registry handshake against a registry kept under a temporary folder, and the service
 * handler with requests queued in advance. The handshake tests share a fixture that gives each its
 * own empty registry; the handler test compares the exact sequence of reported states.
 */
#include "internal/winsvc/winsvc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/rand.h"

namespace velqor::winsvc {
namespace {

namespace fs = std::filesystem;
using platform::Hive;

class HandshakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep runs side by side apart; anything left under the same name
    // is removed before use.
    root_ = fs::temp_directory_path() / ("velqor-winsvc-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    // Replaces the default registry before a test makes its first call, so the machine's own
    // values are not touched.
    hs_.Reg = platform::Registry(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
  Handshake hs_;
};

TEST_F(HandshakeTest, SecretIsCreatedOnceAndReused) {
  auto a = hs_.LoadOrCreateSecret();
  ASSERT_TRUE(a) << a.error().What();
  EXPECT_EQ(a->size(), 32u);
  auto text = hs_.Reg.GetString(Hive::LocalMachine, "SOFTWARE\\Velqor", "Secret");
  EXPECT_EQ(*text, base::HexEncode(*a));
  EXPECT_EQ(*hs_.LoadOrCreateSecret(), *a);
}

TEST_F(HandshakeTest, UsableAndUnusableSecrets) {
  ASSERT_TRUE(hs_.Reg.CreateKey(Hive::LocalMachine, hs_.Path));
  // 32 capital hex digits (16 bytes) are used as they are.
  ASSERT_TRUE(hs_.Reg.SetString(Hive::LocalMachine, hs_.Path, "Secret", "00112233445566778899AABBCCDDEEFF"));
  std::string want;
  // Decoding the lower-case spelling gives the same bytes, so equality shows both that letter case
  // does not matter and that the stored secret was kept.
  ASSERT_TRUE(base::HexDecode("00112233445566778899aabbccddeeff", want));
  EXPECT_EQ(*hs_.LoadOrCreateSecret(), want);
  // Too short, odd, not hex, or another type: replaced by a fresh 64-digit secret.
  for (const char* bad : {"001122334455667788990011223344", "0011223344556677889900112233445", "zz"}) {
    // The first text has 30 digits, which is 15 bytes and one short of the minimum; the second has
    // 31 and cannot be split into pairs.
    ASSERT_TRUE(hs_.Reg.SetString(Hive::LocalMachine, hs_.Path, "Secret", bad));
    auto key = hs_.LoadOrCreateSecret();
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 32u) << bad;
    EXPECT_EQ(hs_.Reg.GetString(Hive::LocalMachine, hs_.Path, "Secret")->size(), 64u);
  }
  // A binary value is not accepted as a secret. Its replacement is written as a string, so the
  // value's type changes too.
  ASSERT_TRUE(hs_.Reg.SetBinary(Hive::LocalMachine, hs_.Path, "Secret", std::string(32, 'x')));
  ASSERT_TRUE(hs_.LoadOrCreateSecret());
  EXPECT_EQ(hs_.Reg.GetValue(Hive::LocalMachine, hs_.Path, "Secret")->type, platform::ValueType::String);
}

TEST_F(HandshakeTest, PortIsPublishedAndCleared) {
  hs_.ClearPort();  // nothing there: ignored
  ASSERT_TRUE(hs_.PublishPort(17891));
  EXPECT_EQ(*hs_.Reg.GetInteger(Hive::LocalMachine, hs_.Path, "Port"), 17891u);
  EXPECT_EQ(hs_.Reg.GetValue(Hive::LocalMachine, hs_.Path, "Port")->type, platform::ValueType::DWord);
  hs_.ClearPort();
  EXPECT_FALSE(hs_.Reg.GetInteger(Hive::LocalMachine, hs_.Path, "Port"));
}

TEST(Handler, BodyEndingAndStopRequests) {
  std::vector<State> states;
  auto report = [&](StatusReport r) { states.push_back(r.state); };
  {
    // This body ends by itself with an error, which gives code 1. No stop was asked for, so
    // StopPending is not reported.
    Handler h{[](const base::Context&) { return base::Error("start failed"); }};
    base::Chan<Control> reqs(base::kUnbounded);
    EXPECT_EQ(h.Execute({}, reqs, report), std::make_pair(false, 1u));
    EXPECT_EQ(states, (std::vector<State>{State::StartPending, State::Running}));
  }
  states.clear();
  {
    // Atomic because the body's thread sets it and the test's thread reads it.
    std::atomic<bool> finished{false};
    Handler h{[&](const base::Context& ctx) {
      ctx.WaitDone();
      finished = true;  // the orderly stop runs before Execute returns
      return base::Error("ignored after a stop");
    }};
    base::Chan<Control> reqs(base::kUnbounded);
    // Both requests wait in the channel before Execute starts and are taken in order: the first
    // only sends the loop round again, the second cancels the context that WaitDone is blocked on.
    reqs.Send(Control::Interrogate);  // neither stops nor changes the state
    reqs.Send(Control::Stop);
    EXPECT_EQ(h.Execute({}, reqs, report), std::make_pair(false, 0u));
    EXPECT_TRUE(finished);
    EXPECT_EQ(states, (std::vector<State>{State::StartPending, State::Running, State::StopPending}));
  }
}

}  // namespace
}  // namespace velqor::winsvc
