// The AI schemas and the small imported files (status attributions, attestation, media
// retry): goldens, enums without a value 0, unlisted numbers, oneofs and unknown fields.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvimbel/proto/protoutil.h"
#include "corvimbel/proto/tests_e2e/golden_util.h"
#include "waAICommon/WAWebProtobufsAICommon.pb.h"
#include "waAICommonDeprecated/WAAICommonDeprecated.pb.h"
#include "waAea/WAWebProtobufsAea.pb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waMmsRetry/WAMmsRetry.pb.h"
#include "waStatusAttributions/WAStatusAttributions.pb.h"

namespace corvimbel::proto {
namespace {

using namespace corvimbel::proto::e2etest;
using ::testing::ElementsAre;
namespace ai = WAWebProtobufsAICommon;
namespace sa = WAStatusAttributions;
using SurveyData = ai::BotFeedbackMessage::SideBySideSurveyMetadata::SidebySideSurveyMetaAiAnalyticsData;

// Checks how the AI, status attribution, attestation and media retry schemas behave on the wire.
// The golden table goes from setters to exact bytes; the later tests mostly go the other way,
// parsing hex, reading the fields and often marshalling again to see what was kept, dropped or
// moved. Enum fields are also read by reflection through shared helpers, which lets one loop cover
// several message types and gives access to numbers the generated enums do not list. The tests are
// independent of each other and can run in any order.
TEST(AI, Goldens) {
  // Calling a mutable_ accessor is enough to make a nested message present, so an empty one is
  // written as its tag and a zero length, such as 6a 00 for field 13. The internal metadata tag is
  // 999 << 3 | 2 = 7994, which as a varint is ba 3e.
  CheckGoldens({
      {"bot metadata with only the persona",
       Build<ai::BotMetadata>([](ai::BotMetadata& b) { b.set_personaid("p1"); }),
       "1202 7031",
       {"2 {"}},
      {"empty capability metadata is present",
       Build<ai::BotMetadata>([](ai::BotMetadata& b) { b.mutable_capabilitymetadata(); }),
       "6a00",
       {"13: \"\""}},
      {"internal metadata takes a two-byte tag",
       Build<ai::BotMetadata>([](ai::BotMetadata& b) { b.set_internalmetadata("x"); }),
       "ba3e 01 78",
       {"999: \"x\""}},
      {"empty card impression event is present",
       Build<SurveyData>([](SurveyData& d) { d.mutable_cardimpressionevent(); }),
       "3a00",
       {"7: \"\""}},
      {"empty server event selects the oneof",
       Build<ai::BizAIMetadataSync>([](ai::BizAIMetadataSync& b) { b.mutable_serverevent(); }),
       "0a00",
       {"1: \"\""}},
      {"protocol event set to its zero value",
       Build<ai::BizAIMetadataSync::ServerEvent>([](ai::BizAIMetadataSync::ServerEvent& e) {
         // A oneof member set to zero is still the selected member, so 08 00 is written rather
         // than nothing.
         e.set_protocolevent(ai::BizAIMetadataSync::ServerEvent::UNSPECIFIED);
       }),
       "0800",
       {"1: 0"}},
      {"metadata operation keeps both members",
       Build<ai::AIMetadataOperation>([](ai::AIMetadataOperation& o) {
         o.mutable_hatchmetadatasync()->set_requestid("r");
         // This does not clear the hatch sync set above, as the two fields are not in a oneof. Its
         // body is 0a 00, an empty server event, which gives the outer length 2.
         o.mutable_bizaimetadatasync()->mutable_serverevent();
       }),
       "0a03 1a0172 1202 0a00",
       {"1 {", "2 {"}},
      {"feedback carries any 64-bit kind",
       Build<ai::BotFeedbackMessage>([](ai::BotFeedbackMessage& f) { f.set_kindnegative(0xffffffffffffffffULL); }),
       "20 ffffffffffffffffff01",
       {"4: 18446744073709551615"}},
      {"status attribution",
       Build<sa::StatusAttribution>([](sa::StatusAttribution& s) {
         s.set_type(sa::StatusAttribution::MUSIC);
         // Sets the nested record apart from the type: 08 03 carries the type, and 2a 03 opens
         // field 5 with the three bytes 1a 01 74.
         s.mutable_music()->set_title("t");
       }),
       "0803 2a03 1a0174",
       {"1: 3", "5 {"}},
      {"attestation",
       Build<WAWebProtobufsAea::NonE2EEAttestation>([](WAWebProtobufsAea::NonE2EEAttestation& a) {
         a.set_accounttype(WAWebProtobufsAea::NonE2EEAttestation::NON_E2EE);
       }),
       "0802",
       {"1: 2"}},
      {"media retry notification",
       Build<WAMmsRetry::MediaRetryNotification>([](WAMmsRetry::MediaRetryNotification& n) {
         n.set_stanzaid("S");
         n.set_directpath("/p");
         n.set_result(WAMmsRetry::MediaRetryNotification::SUCCESS);
       }),
       "0a01 53 1202 2f70 1801",
       {"3: 1"}},
  });
}

// The reading side of the empty records in the goldens: a zero length must come back as present,
// not as unset.
TEST(AI, PresenceOfEmptyRecords) {
  auto b = Parse<ai::BotMetadata>(Unhex("6a00"));
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->has_capabilitymetadata());
  EXPECT_EQ(b->capabilitymetadata().capabilities_size(), 0);
  auto sync = Parse<ai::BizAIMetadataSync>(Unhex("0a00"));
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->operation_case(), ai::BizAIMetadataSync::kServerEvent);
  auto ev = Parse<ai::BizAIMetadataSync::ServerEvent>(Unhex("0800"));
  ASSERT_TRUE(ev);
  // The value read is 0, so the case is what tells a set member from an empty oneof.
  EXPECT_EQ(ev->event_case(), ai::BizAIMetadataSync::ServerEvent::kProtocolEvent);
  auto survey = Parse<SurveyData>(Unhex("3a00"));
  ASSERT_TRUE(survey);
  EXPECT_TRUE(survey->has_cardimpressionevent());
}

// Members of a oneof share one slot, so reading a second member discards the first, and
// marshalling writes just the survivor.
TEST(AI, OneofKeepsTheMemberReadLast) {
  auto ev = Parse<ai::BizAIMetadataSync::ServerEvent>(Unhex("0801 1202 0805"));
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->event_case(), ai::BizAIMetadataSync::ServerEvent::kAgentOnboardingStarted);
  EXPECT_EQ(ev->agentonboardingstarted().composerblockdurationsecs(), 5);
  // The leading 08 01 is gone: it was a declared member that got replaced, not an unknown field to
  // be preserved.
  EXPECT_EQ(Hex(Marshal(*ev).value()), "12020805");

  // music (5) then groupStatus (6) on the wire.
  auto s = Parse<sa::StatusAttribution>(Unhex("2a00 3200"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->attributionData_case(), sa::StatusAttribution::kGroupStatus);
  EXPECT_EQ(Hex(Marshal(*s).value()), "3200");

  // Several attributions in a context stay all there, in wire order.
  auto c = Parse<WAWebProtobufsE2E::ContextInfo>(Unhex("8a04 02 0805 8a04 02 0802 8a04 02 0809"));
  ASSERT_TRUE(c);
  ASSERT_EQ(c->statusattributions_size(), 3);
  EXPECT_EQ(c->statusattributions(0).type(), sa::StatusAttribution::GROUP_STATUS);
  EXPECT_EQ(c->statusattributions(2).type(), sa::StatusAttribution::NEWSLETTER_STATUS);
  // Tag 8a 04 is 522, field 65 length-delimited. The types 5, 2 and 9 come back unsorted, which
  // also covers the middle entry that is not read above.
  EXPECT_EQ(Hex(Marshal(*c).value()), "8a040208058a040208028a04020809");
}

// An unset enum reads as the first value in its declaration, whatever its number, so reordering an
// enum in a schema changes what absent fields mean.
TEST(AI, UnsetEnumsReadTheirFirstValue) {
  struct Case {
    // A reference to the abstract base class lets one table hold rows of unrelated message types;
    // the messages above the table must outlive it.
    const google::protobuf::Message& m;
    const char* field;
    const char* first;
  };
  const ai::BotReminderMetadata reminder;
  const ai::BotMediaMetadata media;
  const ai::BotMetricsMetadata metrics;
  const WAAICommonDeprecated::AIRichResponseSubMessage sub;
  const WAAICommonDeprecated::AIRichResponseInlineImageMetadata image;
  const WAAICommonDeprecated::AIRichResponseCodeMetadata::AIRichResponseCodeBlock code;
  const WAAICommonDeprecated::AIRichResponseDynamicMetadata dynamic;
  const WAAICommonDeprecated::AIRichResponseContentItemsMetadata items;
  const WAMmsRetry::MediaRetryNotification retry;
  const Case cases[] = {
      {reminder, "frequency", "ONCE"},
      {reminder, "action", "NOTIFY"},
      {media, "orientationType", "CENTER"},
      {metrics, "threadOrigin", "AI_TAB_THREAD"},
      {sub, "messageType", "AI_RICH_RESPONSE_UNKNOWN"},
      {image, "alignment", "AI_RICH_RESPONSE_IMAGE_LAYOUT_LEADING_ALIGNED"},
      {code, "highlightType", "AI_RICH_RESPONSE_CODE_HIGHLIGHT_DEFAULT"},
      {dynamic, "type", "AI_RICH_RESPONSE_DYNAMIC_METADATA_TYPE_UNKNOWN"},
      {items, "contentType", "DEFAULT"},
      {retry, "result", "GENERAL_ERROR"},
  };
  for (const Case& c : cases) {
    // Failures inside the loop share the same source lines, so the trace names the message and
    // field of the row.
    SCOPED_TRACE(c.m.GetDescriptor()->full_name() + "." + c.field);
    const auto* f = c.m.GetDescriptor()->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr);
    // Must come before the enum helpers, since enum_type() has no descriptor to give for a field
    // of another type. A failed assertion here ends the whole test, not just this row.
    ASSERT_EQ(f->type(), google::protobuf::FieldDescriptor::TYPE_ENUM);
    // Confirms that the name compared below comes from the default and not from a stored value.
    EXPECT_FALSE(HasEnum(c.m, f));
    EXPECT_EQ(EnumName(f->enum_type(), EnumNumber(c.m, f)), c.first);
  }
}

// Numbers the schema does not list are held with the unknown fields: they can still be read by
// number and are written back, but after the declared fields, so the byte order may change.
TEST(AI, UnlistedNumbersAndUnknownFieldsSurvive) {
  // destinationEntryPoint 42, capabilities [1, 9999, 2], media upload result 77.
  auto metrics = Parse<ai::BotMetricsMetadata>(Unhex("102a"));
  ASSERT_TRUE(metrics);
  // Read by number because 2a (42) has no named constant to compare with.
  EXPECT_EQ(EnumNumber(*metrics, "destinationEntryPoint"), 42);
  EXPECT_EQ(Hex(Marshal(*metrics).value()), "102a");

  auto caps = Parse<ai::BotCapabilityMetadata>(Unhex("0801 088f4e 0802"));
  ASSERT_TRUE(caps);
  // The wire order is 1, 9999, 2. The unlisted number is stored apart from the listed ones and so
  // comes last.
  EXPECT_THAT(RepeatedEnumNumbers(*caps, caps->GetDescriptor()->FindFieldByName("capabilities")),
              ElementsAre(1, 2, 9999));
  // 9999 is 78 * 128 + 15, giving 8f 4e. It keeps its own tag 08 and moves behind both listed
  // values.
  EXPECT_EQ(Hex(Marshal(*caps).value()),
            "08010802"
            "088f4e");

  auto result =
      Parse<WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage::PeerDataOperationResult>(Unhex("084d"));
  ASSERT_TRUE(result);
  EXPECT_EQ(EnumNumber(*result, "mediaUploadResult"), 77);
  EXPECT_EQ(Hex(Marshal(*result).value()), "084d");

  // Field 1 of BotMetadata and field 8 of BotPluginMetadata are not declared.
  auto bot = Parse<ai::BotMetadata>(Unhex("0a01 78 1201 70"));
  ASSERT_TRUE(bot);
  // The undeclared field 1 came first on the wire but is written after field 2, so this round trip
  // keeps the content and not the order.
  EXPECT_EQ(Hex(Marshal(*bot).value()),
            "120170"
            "0a0178");
  auto plugin = Parse<ai::BotPluginMetadata>(Unhex("4001"));
  ASSERT_TRUE(plugin);
  EXPECT_EQ(Hex(Marshal(*plugin).value()), "4001");

  // Two record types with the same single field read the same bytes.
  const std::string bytes = Unhex("0a02 0a00");
  // The outer 0a 02 is one participant entry, and its body 0a 00 is an empty field 1. The entry
  // counts although it carries no data.
  EXPECT_EQ(Parse<ai::BotGroupMetadata>(bytes).value().participantsmetadata_size(), 1);
  EXPECT_EQ(Parse<ai::BotHistoryShareMetadata>(bytes).value().participantsmetadata_size(), 1);
}

// Three kinds of metadata are set at once while the type names just one of them. If the fields
// were in a oneof, each mutable_ call would clear the one before.
TEST(AI, DeprecatedSubMessageFieldsAreIndependent) {
  WAAICommonDeprecated::AIRichResponseSubMessage sub;
  sub.set_messagetype(WAAICommonDeprecated::AI_RICH_RESPONSE_CODE);
  sub.set_messagetext("x");
  sub.mutable_codemetadata();
  sub.mutable_tablemetadata();
  sub.mutable_latexmetadata();
  // The round trip matters: the three records are empty, so they survive only if each is written
  // as a tag with zero length.
  auto back = Parse<WAAICommonDeprecated::AIRichResponseSubMessage>(Marshal(sub).value());
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->has_codemetadata());
  EXPECT_TRUE(back->has_tablemetadata());
  EXPECT_TRUE(back->has_latexmetadata());
  EXPECT_EQ(back->messagetext(), "x");
}

}  // namespace
}  // namespace corvimbel::proto
