/*
 * Runs the adapter against a capturing sink and the discarding logger by itself. The sink's
 * records keep the order of the calls, so each is checked by index for level, text or fields.
 */
#include "corvimbel/log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvimbel::log {
namespace {

// Gives the first match only and expects a string value, since std::get throws for another type.
// The "<absent>" marker lets a missing field be compared like a value.
std::string FieldText(const base::Record& r, const std::string& key) {
  for (const auto& f : r.fields) {
    if (f.key == key) return std::get<std::string>(f.value);
  }
  return "<absent>";
}

TEST(LogTest, AdapterLevelsAndSubloggerPaths) {
  auto sink = std::make_shared<base::CaptureSink>();
  // The profile field is attached before wrapping, so finding it on a nested child's line shows
  // that the root's own fields survive Sub.
  LoggerPtr root = FromBase(base::Logger(sink, base::Level::Debug).With({{"profile", "p1"}}));
  root->Infof("hello {} {}", "world", 3);
  LoggerPtr recv = root->Sub("Recv");
  recv->Debugf("node {}", "<iq/>");
  recv->Sub("Deep")->Warnf("w");
  root->Errorf("e");
  auto recs = sink->Records();
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0].level, base::Level::Info);
  EXPECT_EQ(recs[0].message, "hello world 3");
  EXPECT_EQ(FieldText(recs[0], "sublogger"), "<absent>");
  EXPECT_EQ(FieldText(recs[0], "profile"), "p1");
  EXPECT_EQ(recs[1].level, base::Level::Debug);
  EXPECT_EQ(FieldText(recs[1], "sublogger"), "Recv");
  EXPECT_EQ(recs[2].level, base::Level::Warn);
  EXPECT_EQ(FieldText(recs[2], "sublogger"), "Recv/Deep");
  EXPECT_EQ(FieldText(recs[2], "profile"), "p1");
  // FieldText stops at the first match and would hide a duplicate, so the fields are counted here.
  int count = 0;
  for (const auto& f : recs[2].fields) count += f.key == "sublogger";
  EXPECT_EQ(count, 1);
  EXPECT_EQ(recs[3].level, base::Level::Error);
}

TEST(LogTest, AdapterSkipsLevelsBelowMinimum) {
  auto sink = std::make_shared<base::CaptureSink>();
  LoggerPtr root = FromBase(base::Logger(sink, base::Level::Info));
  root->Debugf("dropped {}", 1);
  EXPECT_TRUE(sink->Records().empty());
}

TEST(LogTest, NoopDiscardsAndSubIsNoop) {
  LoggerPtr n = Noop();
  n->Infof("x {}", 1);
  // Comparing shared pointers compares addresses, so this demands the same instance and not just
  // another silent logger.
  EXPECT_EQ(n->Sub("A"), Noop());
  EXPECT_FALSE(n->Enabled(base::Level::Error));
}

}  // namespace
}  // namespace corvimbel::log
