/*
 * Pins the exact texts of the connection event records and the way an Event gives access to its
 * record. The text tests are tables of a code or record and its wanted string, covering known
 * codes and the fallback for others. The last test wraps records in Event and checks the kind, the
 * name and typed access.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "corvimbel/types/events/events.h"

namespace corvimbel::events {
namespace {

using namespace std::chrono_literals;

// Codes without a text of their own, here 404, 500 and -1, keep their number in front of "unknown
// error".
TEST(ConnectFailureReason, TextsOfTheTable) {
  struct Case {
    int code;
    const char* want;
  };
  const Case cases[] = {
      {401, "401: logged out from another device"},
      {402, "402: account temporarily banned"},
      {403, "403: primary device was logged out"},
      {404, "404: unknown error"},
      {405, "405: client is out of date"},
      {406, "406: logged out for unknown reason"},
      {409, "409: client user agent was rejected"},
      {413, "413: messenger crypto auth token has expired"},
      {414, "414: messenger crypto auth token is invalid"},
      {500, "500: unknown error"},
      {-1, "-1: unknown error"},
  };
  for (const auto& c : cases) EXPECT_EQ(ConnectFailureReason(c.code).String(), c.want) << c.code;
}

TEST(ConnectFailureReason, OnlyTheLogOutReasonsAreLoggedOut) {
  for (int code : {401, 403, 406}) EXPECT_TRUE(ConnectFailureReason(code).IsLoggedOut()) << code;
  // Near neighbours matter here: 402 lies between two log-out codes but is a ban, so a range check
  // would be wrong.
  for (int code : {0, 400, 402, 404, 405, 409, 413, 414, 500, 503}) EXPECT_FALSE(ConnectFailureReason(code).IsLoggedOut()) << code;
}

TEST(TempBanReason, TextsOfTheTable) {
  struct Case {
    int code;
    const char* want;
  };
  const Case cases[] = {
      {101, "101: you sent too many messages to people who don't have you in their address books"},
      {102, "102: too many people blocked you"},
      {103, "103: you created too many groups with people who don't have you in their address books"},
      {104, "104: you sent the same message to too many people"},
      {105, "105: you may have violated the terms of service (unknown error)"},
      {106, "106: you sent too many messages to a broadcast list"},
      {0, "0: you may have violated the terms of service (unknown error)"},
  };
  for (const auto& c : cases) EXPECT_EQ(TempBanReason(c.code).String(), c.want) << c.code;
}

// Leading zero units are dropped and later ones kept: 86400 s reads 24h0m0s, 90 s reads 1m30s. A
// zero duration leaves out the whole expiry sentence.
TEST(TemporaryBan, StringWithAndWithoutExpiry) {
  struct Case {
    TemporaryBan ban;
    const char* want;
  };
  const Case cases[] = {
      {{TempBanReason(101), 86400s},
       "You've been temporarily banned: 101: you sent too many messages to people who don't have you in their "
       "address books. The ban expires in 24h0m0s"},
      {{TempBanReason(102), 90s}, "You've been temporarily banned: 102: too many people blocked you. The ban expires in 1m30s"},
      {{TempBanReason(104), 5s},
       "You've been temporarily banned: 104: you sent the same message to too many people. The ban expires in 5s"},
      {{TempBanReason(102), 0s}, "You've been temporarily banned: 102: too many people blocked you"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ban.String(), c.want);
}

TEST(Event, TellsTheKindAndSharesTheRecord) {
  Event e(ConnectFailure{ConnectFailureReason(409), "bad agent", nullptr});
  EXPECT_EQ(e.kind(), Kind::ConnectFailure);
  EXPECT_EQ(e.Name(), "ConnectFailure");
  EXPECT_TRUE(e.Is<ConnectFailure>());
  // Asking for another kind gives null, so callers can test the pointer.
  EXPECT_EQ(e.As<LoggedOut>(), nullptr);
  ASSERT_NE(e.As<ConnectFailure>(), nullptr);
  EXPECT_EQ(e.As<ConnectFailure>()->Message, "bad agent");

  Event copy = e;  // copies share one record
  // Compares the addresses, not the contents: equal pointers prove that copying the Event did not
  // copy the record.
  EXPECT_EQ(copy.As<ConnectFailure>(), e.As<ConnectFailure>());

  EXPECT_EQ(Event(Connected{}).Name(), "Connected");
  // The temporary Event lives until the end of this statement, so the pointer is used at once and
  // not kept.
  EXPECT_EQ(Event(QR{{"a", "b"}}).As<QR>()->Codes.size(), 2u);
}

}  // namespace
}  // namespace corvimbel::events
