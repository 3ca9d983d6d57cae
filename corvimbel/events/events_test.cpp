/*
 * Checks the fixed texts of failure and ban codes, how an Event tells and shares its record, what
 * Message::UnwrapRaw makes of nested wrappers, and how AppState reads an absent value. The tests
 * share no state; several loop over a local table whose rows pair an input with the exact result
 * expected. For the unwrap tests, Text, Wrap and Nest build a nested message, UnwrapRaw opens it,
 * and Flags turns the boolean fields into one string to compare. Protobuf messages are mostly
 * compared through the text that proto::Text gives.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "corvimbel/events/events.h"
#include "corvimbel/proto/protoutil.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waSyncAction/WAWebProtobufSyncAction.pb.h"

namespace corvimbel::events {
namespace {

using namespace std::chrono_literals;

TEST(ConnectFailureReason, TextsOfTheTable) {
  struct Case {
    int code;
    const char* want;
  };
  // 404 and -1 are absent from the table, and 500 has a constant but no text, so these three pin
  // the fallback.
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
  // The streamed code shows which row failed, since the loop shares one source line.
  for (const auto& c : cases) EXPECT_EQ(ConnectFailureReason(c.code).String(), c.want) << c.code;
}

TEST(ConnectFailureReason, OnlyTheLogOutReasonsAreLoggedOut) {
  for (int code : {401, 403, 406}) EXPECT_TRUE(ConnectFailureReason(code).IsLoggedOut()) << code;
  // 402 matters most here: a temporary ban must not be taken for a logout, which would delete the
  // device from the store.
  for (int code : {0, 400, 402, 404, 405, 409, 413, 414, 500, 503})
    EXPECT_FALSE(ConnectFailureReason(code).IsLoggedOut()) << code;
}

TEST(TempBanReason, TextsOfTheTable) {
  struct Case {
    int code;
    const char* want;
  };
  // 105 is a gap between two listed codes and 0 is the default-constructed value; both must give
  // the fallback text.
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

TEST(TemporaryBan, StringWithAndWithoutExpiry) {
  struct Case {
    TemporaryBan ban;
    const char* want;
  };
  // The rows cover each shape of the duration: 86400s prints as 24h0m0s because hours are not
  // turned into days, 90s as 1m30s, 5s without a minutes part, and 0s drops the whole expiry
  // sentence.
  const Case cases[] = {
      {{TempBanReason(101), 86400s},
       "You've been temporarily banned: 101: you sent too many messages to people who don't have you in their "
       "address books. The ban expires in 24h0m0s"},
      {{TempBanReason(102), 90s},
       "You've been temporarily banned: 102: too many people blocked you. The ban expires in 1m30s"},
      {{TempBanReason(104), 5s},
       "You've been temporarily banned: 104: you sent the same message to too many people. The ban expires in 5s"},
      {{TempBanReason(102), 0s}, "You've been temporarily banned: 102: too many people blocked you"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ban.String(), c.want);
}

TEST(Event, TellsTheKindAndSharesTheRecord) {
  // The values fill Reason, Message and Raw by position, so reordering those fields of
  // ConnectFailure breaks this line.
  Event e(ConnectFailure{ConnectFailureReason(409), "bad agent", nullptr});
  EXPECT_EQ(e.kind(), Kind::ConnectFailure);
  EXPECT_EQ(e.Name(), "ConnectFailure");
  EXPECT_TRUE(e.Is<ConnectFailure>());
  // As compares kinds before it casts, so asking for the wrong record type gives null instead of a
  // misread record.
  EXPECT_EQ(e.As<LoggedOut>(), nullptr);
  ASSERT_NE(e.As<ConnectFailure>(), nullptr);
  EXPECT_EQ(e.As<ConnectFailure>()->Message, "bad agent");

  // Copying an Event copies the kind and the shared pointer; equal addresses below prove that the
  // record itself was not duplicated.
  Event copy = e;  // NOLINT(performance-unnecessary-copy-initialization): copies share one record
  EXPECT_EQ(copy.As<ConnectFailure>(), e.As<ConnectFailure>());

  EXPECT_EQ(Event(Connected{}).Name(), "Connected");
  EXPECT_EQ(Event(QR{{"a", "b"}}).As<QR>()->Codes.size(), 2u);

  // A pointer to a non-const record selects the shared_ptr<T> constructor, which adds const
  // without allocating a new record.
  auto held = std::make_shared<Receipt>();
  EXPECT_EQ(Event(held).As<Receipt>(), held.get());  // a held record is shared, not copied
}

using PB = WAWebProtobufsE2E::Message;

// Builds the innermost content of the cases. proto::Text goes the other way and prints a message,
// so proto::Text(Text("hi")) is the printed form of a message holding "hi".
PB Text(const std::string& text) {
  PB m;
  m.set_conversation(text);
  return m;
}

// Wrappers by the name of their field, so a case reads as the nesting it builds.
PB Wrap(const std::string& field, PB inner) {
  PB outer;
  // Device-sent has its own message type with a destination and a hash, so it can't share the
  // FutureProofMessage path below. OpensWrappersInTheirOrder expects exactly these two values in
  // DeviceSentMeta; change them together.
  if (field == "deviceSent") {
    auto* dsm = outer.mutable_devicesentmessage();
    dsm->set_destinationjid("222@s.whatsapp.net");
    dsm->set_phash("2:abc");
    *dsm->mutable_message() = std::move(inner);
    return outer;
  }
  WAWebProtobufsE2E::FutureProofMessage* w = field == "botInvoke"       ? outer.mutable_botinvokemessage()
                                             : field == "ephemeral"     ? outer.mutable_ephemeralmessage()
                                             : field == "viewOnce"      ? outer.mutable_viewoncemessage()
                                             : field == "viewOnceV2"    ? outer.mutable_viewoncemessagev2()
                                             : field == "viewOnceV2Ext" ? outer.mutable_viewoncemessagev2extension()
                                             : field == "lottie"        ? outer.mutable_lottiestickermessage()
                                             : field == "docCaption"    ? outer.mutable_documentwithcaptionmessage()
                                             : field == "edited"        ? outer.mutable_editedmessage()
                                                                        : nullptr;
  // A misspelt field name throws here instead of writing through a null pointer.
  if (!w) throw std::invalid_argument(field);
  *w->mutable_message() = std::move(inner);
  return outer;
}

PB Nest(std::initializer_list<const char*> outer_to_inner, PB content) {
  std::vector<const char*> fields(outer_to_inner);
  // Goes from the last name to the first, because the innermost wrapper must be built first:
  // {"deviceSent", "ephemeral"} puts the content in ephemeral, then that in deviceSent.
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) content = Wrap(*it, std::move(content));
  return content;
}

// The flags as one text, in field order, for compact comparisons.
std::string Flags(const Message& m) {
  std::string f;
  auto add = [&](bool on, const char* name) {
    // The space goes in only before a second or later name, so no flags give "" and two give, for
    // example, "ephemeral edited".
    if (on) f += f.empty() ? name : std::string(" ") + name;
  };
  // The order of these calls fixes the order of names in the expected strings. It differs from the
  // nesting order: docCaption comes before lottie here, while the full nesting case puts lottie
  // outside docCaption.
  add(m.IsEphemeral, "ephemeral");
  add(m.IsViewOnce, "viewOnce");
  add(m.IsViewOnceV2, "viewOnceV2");
  add(m.IsViewOnceV2Extension, "viewOnceV2Ext");
  add(m.IsDocumentWithCaption, "docCaption");
  add(m.IsLottieSticker, "lottie");
  add(m.IsBotInvoke, "botInvoke");
  add(m.IsEdit, "edited");
  return f;
}

// The rows show that UnwrapRaw tries each wrapper at one point in a fixed sequence, so nesting in
// another order is only partly opened. The view-once flags add up: v2 also sets viewOnce, and the
// v2 extension sets all three.
TEST(MessageUnwrapRaw, OpensWrappersInTheirOrder) {
  PB ephemeral_in_view_once = Nest({"viewOnce"}, Nest({"ephemeral"}, Text("x")));
  struct Case {
    const char* name;
    PB raw;
    std::string want_content;  // text form of the resulting content
    std::string want_flags;
    bool want_device_sent;
  };
  const Case cases[] = {
      {"plain text", Text("hi"), proto::Text(Text("hi")), "", false},
      {"device-sent ephemeral", Nest({"deviceSent", "ephemeral"}, Text("hi")), proto::Text(Text("hi")), "ephemeral",
       true},
      {"view-once", Nest({"viewOnce"}, Text("hi")), proto::Text(Text("hi")), "viewOnce", false},
      {"view-once v2", Nest({"viewOnceV2"}, Text("hi")), proto::Text(Text("hi")), "viewOnce viewOnceV2", false},
      {"view-once v2 extension", Nest({"viewOnceV2Ext"}, Text("hi")), proto::Text(Text("hi")),
       "viewOnce viewOnceV2 viewOnceV2Ext", false},
      {"every wrapper in order",
       Nest({"botInvoke", "ephemeral", "viewOnce", "lottie", "docCaption", "edited"}, Text("hi")),
       proto::Text(Text("hi")), "ephemeral viewOnce docCaption lottie botInvoke edited", false},
      // An earlier wrapper inside a later one stays wrapped.
      {"ephemeral inside view-once", ephemeral_in_view_once, proto::Text(Nest({"ephemeral"}, Text("x"))), "viewOnce",
       false},
      // Device-sent only at the outermost level.
      {"device-sent inside ephemeral", Nest({"ephemeral", "deviceSent"}, Text("hi")),
       proto::Text(Nest({"deviceSent"}, Text("hi"))), "ephemeral", false},
      // A wrapper without an inner message is the content.
      {"empty ephemeral",
       [] {
         // The mutable accessor marks the field as present without giving it an inner message.
         // UnwrapRaw must then keep the wrapper as content and leave its flag unset.
         PB m;
         m.mutable_ephemeralmessage();
         return m;
       }(),
       [] {
         PB m;
         m.mutable_ephemeralmessage();
         return proto::Text(m);
       }(),
       "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message evt;
    evt.RawMessage = std::make_shared<const PB>(c.raw);
    Message& ret = evt.UnwrapRaw();
    // UnwrapRaw returns the event it was called on, which allows chaining.
    EXPECT_EQ(&ret, &evt);
    // Stops this case before the null pointer would be dereferenced below.
    ASSERT_NE(evt.Message, nullptr);
    EXPECT_EQ(proto::Text(*evt.Message), c.want_content);
    EXPECT_EQ(Flags(evt), c.want_flags);
    EXPECT_EQ(proto::Text(*evt.RawMessage), proto::Text(c.raw)) << "the received form stays as it was";
    // Checked in both directions, so a row without an outermost device-sent wrapper also proves
    // that no metadata appears.
    if (c.want_device_sent) {
      ASSERT_TRUE(evt.Info.DeviceSentMeta.has_value());
      EXPECT_EQ(*evt.Info.DeviceSentMeta, (types::DeviceSentMeta{"222@s.whatsapp.net", "2:abc"}));
    } else {
      EXPECT_FALSE(evt.Info.DeviceSentMeta.has_value());
    }
  }
}

// A null RawMessage must be tolerated: the call returns the same event and leaves Message null.
TEST(MessageUnwrapRaw, WithoutRawMessageNothingIsSet) {
  Message evt;
  EXPECT_EQ(&evt.UnwrapRaw(), &evt);
  EXPECT_EQ(evt.Message, nullptr);
  EXPECT_EQ(Flags(evt), "");
  EXPECT_FALSE(evt.Info.DeviceSentMeta.has_value());
}

TEST(MessageUnwrapRaw, InnerContentTakesTheContextInfoItLacks) {
  PB raw = Nest({"edited"}, Text("fixed"));
  // The secret sits on the outer message, beside the edited wrapper, so it would be lost if only
  // the inner message were taken over.
  raw.mutable_messagecontextinfo()->set_messagesecret("secret");
  Message evt;
  evt.RawMessage = std::make_shared<const PB>(raw);
  evt.UnwrapRaw();
  EXPECT_TRUE(evt.IsEdit);
  EXPECT_EQ(evt.Message->conversation(), "fixed");
  EXPECT_EQ(evt.Message->messagecontextinfo().messagesecret(), "secret");
  // The context info went into the unwrapped content only; the inner message within RawMessage
  // still lacks it.
  EXPECT_FALSE(evt.RawMessage->editedmessage().message().has_messagecontextinfo());

  // Its own context info is kept.
  PB own = Text("mine");
  own.mutable_messagecontextinfo()->set_messagesecret("inner");
  raw = Nest({"ephemeral"}, own);
  // The two secrets differ so that overwriting the inner one would show.
  raw.mutable_messagecontextinfo()->set_messagesecret("outer");
  Message evt2;
  evt2.RawMessage = std::make_shared<const PB>(raw);
  evt2.UnwrapRaw();
  EXPECT_EQ(evt2.Message->messagecontextinfo().messagesecret(), "inner");
}

// UnwrapRaw only ever turns flags on: IsEdit was set beforehand and survives, although this
// message has no edited wrapper.
TEST(MessageUnwrapRaw, FlagsAreNeverCleared) {
  Message evt;
  evt.IsEdit = true;
  evt.RawMessage = std::make_shared<const PB>(Nest({"ephemeral"}, Text("hi")));
  evt.UnwrapRaw();
  EXPECT_EQ(Flags(evt), "ephemeral edited");
}

TEST(AppState, ForwardsToItsValue) {
  AppState absent;
  // The arrow goes through operator*, so with no value held it reads the empty value rather than a
  // null pointer.
  EXPECT_FALSE(absent->has_timestamp());
  EXPECT_EQ(absent.Text(), "");

  auto value = std::make_shared<WAWebProtobufSyncAction::SyncActionValue>();
  value->set_timestamp(1700000000000);
  // The braces fill Index and then SyncActionValue; the pointer gains const on the way in.
  AppState st{{"mute", "111@s.whatsapp.net"}, value};
  EXPECT_EQ(st->timestamp(), 1700000000000);
  EXPECT_EQ(st->GetDescriptor()->full_name(), "WAWebProtobufSyncAction.SyncActionValue");
  EXPECT_EQ(st.Text(), proto::Text(*value));
}

}  // namespace
}  // namespace corvimbel::events
