/*
 * Checks the texts built from MessageSource and ReceiptType, the lowering of newsletter kinds on
 * decoding, and access to the parts of the combined records.
 */
#include <gtest/gtest.h>

#include "corvimbel/types/group.h"
#include "corvimbel/types/message.h"
#include "corvimbel/types/newsletter.h"

namespace corvimbel::types {
namespace {

TEST(MessageSource, SourceString) {
  const JID alice = NewADJID("111", 0, 3);
  const JID group = NewJID("120363-456", GroupServer);
  MessageSource one{.Chat = alice, .Sender = alice};
  EXPECT_EQ(one.SourceString(), "111:3@s.whatsapp.net");

  MessageSource in_group{.Chat = group, .Sender = alice, .IsGroup = true};
  EXPECT_EQ(in_group.SourceString(), "111:3@s.whatsapp.net in 120363-456@g.us");

  // Equal means all five fields: another device of the same user is "in" the chat.
  MessageSource other_device{.Chat = NewJID("111", DefaultUserServer), .Sender = alice};
  EXPECT_EQ(other_device.SourceString(), "111:3@s.whatsapp.net in 111@s.whatsapp.net");

  // Reachable through the embedding record.
  MessageInfo info;
  // The fields are set through the derived record, and the inherited SourceString must read the
  // same ones.
  info.Chat = group;
  info.Sender = alice;
  EXPECT_EQ(info.SourceString(), in_group.SourceString());
}

TEST(ReceiptType, GoString) {
  struct Case {
    ReceiptType type;
    const char* want;
  };
  // Only four kinds are written by name. "sender" and "hist_sync" have constants as well but take
  // the quoted form, and the last row shows a quote and a newline being escaped.
  const Case cases[] = {
      {ReceiptTypeDelivered, "types.ReceiptTypeDelivered"},
      {ReceiptTypeRead, "types.ReceiptTypeRead"},
      {ReceiptTypeReadSelf, "types.ReceiptTypeReadSelf"},
      {ReceiptTypePlayed, "types.ReceiptTypePlayed"},
      {ReceiptTypeSender, R"(types.ReceiptType("sender"))"},
      {ReceiptTypeHistorySync, R"(types.ReceiptType("hist_sync"))"},
      {"we\"ird\n", R"(types.ReceiptType("we\"ird\n"))"},
  };
  for (const auto& c : cases) EXPECT_EQ(GoString(c.type), c.want) << c.type.Value;
}

TEST(NewsletterKinds, UnmarshalTextLowersOnlyTheFoldedKinds) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"ADMIN", "admin"},
      {"Subscriber", "subscriber"},
      {"ÄDMİN ΣΑ", "ädmin σα"},      // Unicode letters too, each by its simple mapping
      {"a\xffZ", "a\xEF\xBF\xBDz"},  // a byte that is not UTF-8 becomes U+FFFD
      {"", ""},
  };
  for (const auto& c : cases) {
    NewsletterRole role;
    role.UnmarshalText(c.in);
    EXPECT_EQ(role.Value, c.want) << c.in;
  }
  NewsletterState state;
  state.UnmarshalText("ACTIVE");
  NewsletterMuteState mute;
  mute.UnmarshalText("ON");
  NewsletterVerificationState verification;
  verification.UnmarshalText("Verified");
  // Only UnmarshalText lowers; building a kind from a literal keeps its case, so the expected text
  // has to be in lower case already.
  EXPECT_EQ(state, "active");
  EXPECT_EQ(mute, "on");
  EXPECT_EQ(verification, "verified");

  // This tag sets no kLowerCase, so the text is stored as sent.
  NewsletterReactionsMode mode;
  mode.UnmarshalText("ALL");
  EXPECT_EQ(mode, "ALL");
}

TEST(GroupInfo, PartsAreReachableDirectlyAndAsAWhole) {
  GroupInfo g;
  g.Name = "Accounts";
  g.IsLocked = true;
  g.DisappearingTimer = 86400;
  // Values set directly on g must be seen through each part, so code that takes only a GroupName
  // can be handed the whole record.
  const GroupName& name = g;
  EXPECT_EQ(name.Name, "Accounts");
  EXPECT_TRUE(static_cast<const GroupLocked&>(g).IsLocked);
  EXPECT_EQ(static_cast<const GroupEphemeral&>(g).DisappearingTimer, 86400u);
}

}  // namespace
}  // namespace corvimbel::types
