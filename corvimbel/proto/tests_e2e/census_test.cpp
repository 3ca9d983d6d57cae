// Counts of every end-to-end schema file and of its parts, so that a lost or doubled
// message, enum or field shows up at once; and the file-level facts that peers and the
// rest of the library rely on (paths, packages, import order, positions, labels).
#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "corvimbel/proto/protoutil.h"
#include "corvimbel/proto/waE2E/helpers.h"
#include "waAICommon/WAWebProtobufsAICommon.pb.h"
#include "waAICommonDeprecated/WAAICommonDeprecated.pb.h"
#include "waAea/WAWebProtobufsAea.pb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waMmsRetry/WAMmsRetry.pb.h"
#include "waStatusAttributions/WAStatusAttributions.pb.h"
#include "waWeb/WAWebProtobufsWeb.pb.h"

namespace corvimbel::proto {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAreArray;

// Running totals that Count adds to and CountFile returns. Every number starts at zero, and the
// two name lists grow in step with required and packed, so a wrong count can be traced to the
// fields behind it.
struct Tally {
  int messages = 0, enums = 0, fields = 0, values = 0;
  int oneof_messages = 0, required = 0, packed = 0, repeated = 0;
  std::vector<std::string> required_names, packed_names;
};

// Adds one message and all that is nested in it, the message itself before its nested types. It
// never resets t, which is what lets the recursion and the loop in CountFile sum over many
// messages. Names land in the lists in declaration order, parent before child.
void Count(const Descriptor* d, Tally& t) {
  t.messages++;
  t.fields += d->field_count();
  // Counts messages that have at least one oneof, not the oneofs themselves: a message with two
  // adds one. The "real" count leaves out the synthetic oneofs that protoc makes for proto3
  // optional fields.
  if (d->real_oneof_decl_count() > 0) t.oneof_messages++;
  for (int i = 0; i < d->field_count(); i++) {
    const FieldDescriptor* f = d->field(i);
    if (f->is_required()) {
      t.required++;
      t.required_names.push_back(f->full_name());
    }
    if (f->is_repeated()) t.repeated++;
    // In proto2 this holds only for a field marked packed in the schema; other repeated numbers
    // are written with one key per element. A packed field has already been added to the repeated
    // total above.
    if (f->is_packed()) {
      t.packed++;
      t.packed_names.push_back(f->full_name());
    }
  }
  // These are the enums declared inside the message; CountFile adds the ones at the top level of
  // the file.
  for (int i = 0; i < d->enum_type_count(); i++) {
    t.enums++;
    t.values += d->enum_type(i)->value_count();
  }
  for (int i = 0; i < d->nested_type_count(); i++) Count(d->nested_type(i), t);
}

// Every type of the file, or only the top-level types named (with their nested ones).
Tally CountFile(const FileDescriptor* f, const std::set<std::string>& only = {}) {
  // A name in the set that matches nothing is passed over without an error, so a removed or
  // renamed type shows up only as totals that are too low.
  Tally t;
  // The filter looks at top-level names, and nested types follow their parent without being named.
  // The payments row below lists 13 names but expects 14 messages, because PaymentBackground
  // brings in PaymentBackground.MediaData.
  for (int i = 0; i < f->message_type_count(); i++)
    if (only.empty() || only.count(f->message_type(i)->name())) Count(f->message_type(i), t);
  for (int i = 0; i < f->enum_type_count(); i++)
    if (only.empty() || only.count(f->enum_type(i)->name())) {
      t.enums++;
      t.values += f->enum_type(i)->value_count();
    }
  return t;
}

// Keeps the order of the import statements. Files compares the list item by item, so the same
// imports in another order fail.
std::vector<std::string> Imports(const FileDescriptor* f) {
  std::vector<std::string> out;
  out.reserve(f->dependency_count());
  for (int i = 0; i < f->dependency_count(); i++) out.push_back(f->dependency(i)->name());
  return out;
}

// Pins identity and totals of each file. A schema change means editing its row here; a new or
// removed field also changes the sum at the end of FieldConventions, and one in the end-to-end
// file may change a topic row too.
TEST(Census, Files) {
  struct Case {
    const FileDescriptor* file;
    const char* path;
    const char* package;
    std::vector<std::string> imports;
    int messages, enums, fields, oneof_messages, required, packed;
  };
  const Case cases[] = {
      {WAWebProtobufsE2E::Message::descriptor()->file(),
       "waE2E/WAWebProtobufsE2E.proto",
       "WAWebProtobufsE2E",
       {"waAICommon/WAWebProtobufsAICommon.proto", "waAICommonDeprecated/WAAICommonDeprecated.proto",
        "waAdv/WAAdv.proto", "waAea/WAWebProtobufsAea.proto", "waCompanionReg/WACompanionReg.proto",
        "waMmsRetry/WAMmsRetry.proto", "waCommon/WACommon.proto", "waServerSync/WAWebProtobufsServerSync.proto",
        "waStatusAttributions/WAStatusAttributions.proto"},
       235,
       84,
       1330,
       17,
       4,
       4},
      {WAWebProtobufsAICommon::BotMetadata::descriptor()->file(),
       "waAICommon/WAWebProtobufsAICommon.proto",
       "WAWebProtobufsAICommon",
       {"waCommon/WACommon.proto"},
       83,
       34,
       279,
       2,
       0,
       0},
      {WAAICommonDeprecated::AIRichResponseSubMessage::descriptor()->file(),
       "waAICommonDeprecated/WAAICommonDeprecated.proto",
       "WAAICommonDeprecated",
       {},
       16,
       6,
       60,
       1,
       0,
       0},
      {WAWebProtobufsAea::NonE2EEAttestation::descriptor()->file(),
       "waAea/WAWebProtobufsAea.proto",
       "WAWebProtobufsAea",
       {},
       1,
       1,
       1,
       0,
       0,
       0},
      {WAMmsRetry::MediaRetryNotification::descriptor()->file(),
       "waMmsRetry/WAMmsRetry.proto",
       "WAMmsRetry",
       {},
       2,
       1,
       5,
       0,
       0,
       0},
      {WAStatusAttributions::StatusAttribution::descriptor()->file(),
       "waStatusAttributions/WAStatusAttributions.proto",
       "WAStatusAttributions",
       {},
       8,
       5,
       27,
       1,
       0,
       0},
      {WAWebProtobufsWeb::WebMessageInfo::descriptor()->file(),
       "waWeb/WAWebProtobufsWeb.proto",
       "WAWebProtobufsWeb",
       {"waE2E/WAWebProtobufsE2E.proto", "waCommon/WACommon.proto"},
       31,
       10,
       216,
       0,
       7,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const FileDescriptor* f = c.file;
    EXPECT_EQ(f->name(), c.path);
    EXPECT_EQ(f->package(), c.package);
    // Proto2 gives fields explicit presence, allows required ones and makes an unset enum read its
    // first listed value. The tests in e2e_test.cpp lean on all three.
    EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO2);
    EXPECT_THAT(Imports(f), ElementsAreArray(c.imports));
    EXPECT_EQ(f->extension_count(), 0);
    EXPECT_EQ(f->service_count(), 0);
    // The options() accessor hands back a default instance when a file has none, so it cannot tell
    // "absent" from "present but empty". The copy into a FileDescriptorProto keeps that difference
    // in has_options().
    google::protobuf::FileDescriptorProto proto;
    f->CopyTo(&proto);
    EXPECT_FALSE(proto.has_options()) << "no file options";
    Tally t = CountFile(f);
    EXPECT_EQ(t.messages, c.messages);
    EXPECT_EQ(t.enums, c.enums);
    EXPECT_EQ(t.fields, c.fields);
    EXPECT_EQ(t.oneof_messages, c.oneof_messages);
    EXPECT_EQ(t.required, c.required);
    EXPECT_EQ(t.packed, c.packed);
    // Registered under its path, so that protoc and reflection users find it by name.
    EXPECT_EQ(google::protobuf::DescriptorPool::generated_pool()->FindFileByName(c.path), f);
  }
}

TEST(Census, EndToEndFileByTopic) {
  const FileDescriptor* f = WAWebProtobufsE2E::Message::descriptor()->file();
  // With 235 messages and 84 enums in the whole file, these two numbers leave 88 messages and 76
  // enums that are declared inside a message.
  EXPECT_EQ(f->message_type_count(), 147);
  EXPECT_EQ(f->enum_type_count(), 8);
  struct Case {
    const char* topic;
    std::set<std::string> types;
    // Filled by position with fields before enums, while the table in Files has enums before
    // fields. All are plain ints, so swapped numbers would compile and fail only at run time.
    int messages, fields, enums, values;
  };
  // No type is named in two rows, and the rows add up to 125 of the 235 messages. A change in the
  // other 110 shows only in the totals of the whole file.
  const Case cases[] = {
      {"media",
       {"ImageMessage", "VideoMessage", "ProcessedVideo", "AudioMessage", "StickerMessage", "StickerPackMessage",
        "MMSThumbnailMetadata", "MediaDomainInfo", "InteractiveAnnotation", "Point", "Location", "VideoEndCard",
        "MediaNotifyMessage", "AlbumMessage"},
       15,
       172,
       6,
       20},
      {"text, previews, locations and contacts",
       {"ExtendedTextMessage",
        "LinkPreviewMetadata",
        "PaymentLinkMetadata",
        "URLMetadata",
        "EmbeddedMessage",
        "EmbeddedMusic",
        "EmbeddedContent",
        "MusicMessage",
        "StatusLinkPreviewMetadata",
        "TapLinkAction",
        "ActionLink",
        "UrlTrackingMap",
        "LocationMessage",
        "LiveLocationMessage",
        "RequestLocationMessage",
        "RequestLocationUpdateMessage",
        "ContactMessage",
        "ContactsArrayMessage",
        "RequestPhoneNumberMessage",
        "WebLinkRenderConfig"},
       23,
       115,
       9,
       38},
      {"context",
       {"ContextInfo", "DisappearingMode", "GroupMention", "MemberLabel", "MessageAssociation", "ThreadID",
        "StatusQuotedMessage"},
       23,
       173,
       19,
       106},
      {"buttons, lists and templates",
       {"ButtonsMessage", "ButtonsResponseMessage", "ListMessage", "ListResponseMessage", "TemplateMessage",
        "TemplateButtonReplyMessage", "HydratedTemplateButton", "TemplateButton", "HighlyStructuredMessage"},
       32,
       123,
       8,
       -1},
      {"interactive, product and order",
       {"InteractiveMessage", "InteractiveResponseMessage", "ProductMessage", "OrderMessage",
        "RequestWelcomeMessageMetadata"},
       18,
       89,
       7,
       -1},
      {"payments",
       {"PaymentInviteMessage", "PaymentReminderMessage", "SplitPaymentParticipant", "SplitPaymentMessage",
        "SplitPaymentUpdateMessage", "RequestPaymentMessage", "SendPaymentMessage", "CancelPaymentRequestMessage",
        "DeclinePaymentRequestMessage", "InvoiceMessage", "Money", "PaymentExtendedMetadata", "PaymentBackground"},
       14,
       70,
       7,
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic);
    Tally t = CountFile(f, c.types);
    EXPECT_EQ(t.messages, c.messages);
    EXPECT_EQ(t.fields, c.fields);
    EXPECT_EQ(t.enums, c.enums);
    // A row with -1 leaves its number of enum values unpinned; the other three counts are still
    // checked.
    if (c.values >= 0) {
      EXPECT_EQ(t.values, c.values);
    }
  }
  Tally all = CountFile(f);
  // The order matters here: Count visits fields as they are declared, so moving one of these four
  // inside VideoEndCard fails the test even though the total stays 4.
  EXPECT_THAT(all.required_names,
              ElementsAre("WAWebProtobufsE2E.VideoEndCard.username", "WAWebProtobufsE2E.VideoEndCard.caption",
                          "WAWebProtobufsE2E.VideoEndCard.thumbnailImageURL",
                          "WAWebProtobufsE2E.VideoEndCard.profilePictureURL"));
  // Any order is accepted, since these fields are spread over three messages. The four names
  // account for the packed total of 4 in Files.
  EXPECT_THAT(all.packed_names, UnorderedElementsAreArray(std::vector<std::string>{
                                    "WAWebProtobufsE2E.ContextInfo.experienceIDs",
                                    "WAWebProtobufsE2E.AppStateSyncKeyFingerprint.deviceIndexes",
                                    "WAWebProtobufsE2E.DeviceListMetadata.senderKeyIndexes",
                                    "WAWebProtobufsE2E.DeviceListMetadata.recipientKeyIndexes"}));
}

TEST(Census, OtherFiles) {
  const FileDescriptor* ai = WAWebProtobufsAICommon::BotMetadata::descriptor()->file();
  // Top-level types only: Files expects 83 messages and 34 enums in all, which leaves 27 messages
  // and 29 enums nested in others.
  EXPECT_EQ(ai->message_type_count(), 56);
  EXPECT_EQ(ai->enum_type_count(), 5);
  Tally t = CountFile(ai);
  EXPECT_EQ(t.repeated, 30);
  // The sum of the values of all six enums of the file, so a value added to one and dropped from
  // another would cancel out.
  EXPECT_EQ(CountFile(WAAICommonDeprecated::AIRichResponseSubMessage::descriptor()->file()).values, 26);
  Tally web = CountFile(WAWebProtobufsWeb::WebMessageInfo::descriptor()->file());
  // Names the seven required fields that Files only counts. A WebMessageInfo without its key, or a
  // Citation lacking one of its four, is incomplete as proto2 sees it.
  EXPECT_THAT(web.required_names, UnorderedElementsAreArray(std::vector<std::string>{
                                      "WAWebProtobufsWeb.WebMessageInfo.key", "WAWebProtobufsWeb.UserReceipt.userJID",
                                      "WAWebProtobufsWeb.StatusPSA.campaignID", "WAWebProtobufsWeb.Citation.title",
                                      "WAWebProtobufsWeb.Citation.subtitle", "WAWebProtobufsWeb.Citation.cmsID",
                                      "WAWebProtobufsWeb.Citation.imageURL"}));
}

// Pins the outer record that carries every kind of content: its size, the gaps in its numbering,
// the fields that wrap another message, and names and positions.
TEST(Census, MessageContainer) {
  const Descriptor* d = WAWebProtobufsE2E::Message::descriptor();
  EXPECT_EQ(d->field_count(), 117);
  // Without a oneof, setting one content field does not clear another, so several can be present
  // at once. The goldens in e2e_test.cpp use this to send messageContextInfo next to a content
  // field.
  EXPECT_EQ(d->real_oneof_decl_count(), 0) << "no oneof binds the content fields";
  std::vector<int> undeclared;
  // The range ends at the highest declared number: 138 numbers less the 21 gaps make 117, the
  // field count above, so no field lies beyond 138. A field added at 139 would break the count
  // rather than this list.
  for (int n = 1; n <= 138; n++)
    if (d->FindFieldByNumber(n) == nullptr) undeclared.push_back(n);
  EXPECT_THAT(undeclared,
              ElementsAre(17, 19, 20, 21, 27, 32, 33, 34, 52, 57, 68, 73, 79, 81, 84, 89, 94, 108, 112, 114, 117));
  int wrappers = 0;
  // Comparing pointers is enough, as a generated type has a single descriptor. For a scalar field
  // message_type() is null and simply does not match.
  for (int i = 0; i < d->field_count(); i++)
    if (d->field(i)->message_type() == WAWebProtobufsE2E::FutureProofMessage::descriptor()) wrappers++;
  EXPECT_EQ(wrappers, 31);
  // A fatal check, since the next line dereferences the result; a plain EXPECT would go on and
  // crash.
  ASSERT_NE(d->FindFieldByNumber(69), nullptr);
  // Compared letter by letter, with three s's in a row. A respelling would leave the binary form
  // alone but change the JSON name and the generated accessors.
  EXPECT_EQ(d->FindFieldByNumber(69)->name(), "callLogMesssage");
  EXPECT_EQ(d->FindFieldByName("senderKeyDistributionMessage")->json_name(), "senderKeyDistributionMessage");
  // The derived JSON name removes underscores and capitalises the letter after each, but leaves a
  // leading capital as it is, so "URL" stays "URL" while the C++ accessor is the lower-case
  // set_url.
  EXPECT_EQ(WAWebProtobufsE2E::DocumentMessage::descriptor()->FindFieldByNumber(1)->json_name(), "URL");
  EXPECT_EQ(d->full_name(), "WAWebProtobufsE2E.Message");
  EXPECT_EQ(WAWebProtobufsE2E::MessageContextInfo::MessageAddonExpiryType_descriptor()->full_name(),
            "WAWebProtobufsE2E.MessageContextInfo.MessageAddonExpiryType");
  // Positions in the file, as the legacy descriptor views report them.
  EXPECT_THAT(IndexPath(d), ElementsAre(50));
  // Positions count from zero in declaration order. A nested type lists its parent's index first,
  // hence 44 and then 0 for the first enum in MessageContextInfo. A message inserted ahead of it
  // shifts these numbers though no field changes.
  EXPECT_THAT(IndexPath(WAWebProtobufsE2E::MessageContextInfo::descriptor()), ElementsAre(44));
  EXPECT_THAT(IndexPath(WAWebProtobufsE2E::MessageContextInfo::MessageAddonExpiryType_descriptor()),
              ElementsAre(44, 0));
}

// Every message type of the files, nested ones included.
void EachMessage(const FileDescriptor* f, const std::function<void(const Descriptor*)>& fn) {
  // A named std::function, because a lambda held in an auto variable cannot refer to itself. The
  // capture by reference stays valid since walk is only called before EachMessage returns.
  std::function<void(const Descriptor*)> walk = [&](const Descriptor* d) {
    fn(d);
    for (int i = 0; i < d->nested_type_count(); i++) walk(d->nested_type(i));
  };
  for (int i = 0; i < f->message_type_count(); i++) walk(f->message_type(i));
}

TEST(Census, SharedAndPlainTypes) {
  const Descriptor* text = WAWebProtobufsE2E::ExtendedTextMessage::descriptor();
  ASSERT_NE(text->FindFieldByNumber(26), nullptr);
  ASSERT_NE(text->FindFieldByNumber(29), nullptr);
  // The same pointer on both sides shows that fields 26 and 29 share one enum, not two with equal
  // values.
  EXPECT_EQ(text->FindFieldByNumber(26)->enum_type(), text->FindFieldByNumber(29)->enum_type());
  EXPECT_EQ(text->FindFieldByNumber(26)->enum_type(),
            WAWebProtobufsE2E::ExtendedTextMessage::InviteLinkGroupType_descriptor());
  // Plain integers where an enum of the same record exists but types no field.
  EXPECT_EQ(WAWebProtobufsE2E::MusicMessage::descriptor()->FindFieldByName("style")->type(),
            FieldDescriptor::TYPE_INT32);
  EXPECT_EQ(WAWebProtobufsE2E::ContextInfo::DataSharingContext::descriptor()->FindFieldByNumber(4)->type(),
            FieldDescriptor::TYPE_INT32);
  EXPECT_EQ(WAWebProtobufsAICommon::BotFeedbackMessage::descriptor()->FindFieldByName("kindNegative")->type(),
            FieldDescriptor::TYPE_UINT64);
}

TEST(Census, FieldConventions) {
  // JSON names equal field names; no defaults, options or proto3 optionals anywhere.
  const FileDescriptor* files[] = {WAWebProtobufsE2E::Message::descriptor()->file(),
                                   WAWebProtobufsAICommon::BotMetadata::descriptor()->file(),
                                   WAAICommonDeprecated::AIRichResponseSubMessage::descriptor()->file(),
                                   WAWebProtobufsAea::NonE2EEAttestation::descriptor()->file(),
                                   WAMmsRetry::MediaRetryNotification::descriptor()->file(),
                                   WAStatusAttributions::StatusAttribution::descriptor()->file(),
                                   WAWebProtobufsWeb::WebMessageInfo::descriptor()->file()};
  // Proves that the walk really reached the fields: with an empty walk the checks inside would all
  // pass by never running.
  int checked = 0;
  for (const FileDescriptor* f : files) {
    EachMessage(f, [&](const Descriptor* d) {
      google::protobuf::DescriptorProto proto;
      d->CopyTo(&proto);
      // This also rules out map fields, because protoc turns each into a nested entry message that
      // carries the map_entry option.
      EXPECT_FALSE(proto.has_options()) << d->full_name();
      EXPECT_EQ(d->extension_range_count(), 0) << d->full_name();
      // The gaps in the numbering, such as 17 in Message, are therefore plain unused numbers;
      // protoc would let a new field take one.
      EXPECT_EQ(d->reserved_range_count(), 0) << d->full_name();
      for (int i = 0; i < d->field_count(); i++) {
        const FieldDescriptor* fd = d->field(i);
        // Holds only for names that the JSON rule leaves unchanged: a field called a_b would get
        // the JSON name aB and fail here.
        EXPECT_EQ(fd->json_name(), fd->name()) << fd->full_name();
        // With no declared defaults, an unset number reads 0, an unset text reads empty and an
        // unset enum reads its first listed value.
        EXPECT_FALSE(fd->has_default_value()) << fd->full_name();
        EXPECT_FALSE(fd->options().deprecated()) << fd->full_name();
        checked++;
      }
    });
  }
  // The field totals of the seven rows in Files, 1918 together. The two places have to be changed
  // as a pair.
  EXPECT_EQ(checked, 1330 + 279 + 60 + 1 + 5 + 27 + 216);
}

// Pins which message types the two accessor views accept, judged from the descriptor alone. A new
// media or secret-bearing record that an accessor takes up must be added to its list here.
TEST(Census, AccessorSets) {
  const FileDescriptor* f = WAWebProtobufsE2E::Message::descriptor()->file();
  std::vector<std::string> downloadable, secret;
  // Nested types have to be walked too: two of the eleven downloadable ones, MediaData and
  // FlowResponsesCsvBundle, are declared inside other messages.
  EachMessage(f, [&](const Descriptor* d) {
    if (waE2E::Downloadable::Offers(d)) downloadable.push_back(d->full_name());
    if (waE2E::EncryptedSecret::Offers(d)) secret.push_back(d->full_name());
  });
  const std::string p = "WAWebProtobufsE2E.";
  EXPECT_THAT(
      downloadable,
      UnorderedElementsAreArray(std::vector<std::string>{
          p + "AudioMessage", p + "ChatCustomImageWallpaper", p + "DocumentMessage", p + "HistorySyncNotification",
          p + "ImageMessage", p + "MessageHistoryBundle", p + "PaymentBackground.MediaData",
          p + "PeerDataOperationRequestResponseMessage.PeerDataOperationResult.FlowResponsesCsvBundle",
          p + "StickerMessage", p + "StickerPackMessage", p + "VideoMessage"}));
  EXPECT_THAT(secret, UnorderedElementsAreArray(std::vector<std::string>{
                          p + "ConditionalRevealMessage", p + "EncCommentMessage", p + "EncEventResponseMessage",
                          p + "EncReactionMessage", p + "MessageSecretMessage", p + "PollEncValue",
                          p + "SecretEncryptedMessage"}));
}

}  // namespace
}  // namespace corvimbel::proto
