// The app-state schemas: every top-level message at its place, the action envelope's
// exact field table, the required fields of the catalogue at any depth, and goldens.
#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvimbel/proto/protoutil.h"
#include "corvimbel/proto/tests/golden.h"
#include "waChatLockSettings/WAWebProtobufsChatLockSettings.pb.h"
#include "waDeviceCapabilities/WAWebProtobufsDeviceCapabilities.pb.h"
#include "waServerSync/WAWebProtobufsServerSync.pb.h"
#include "waSyncAction/WAWebProtobufSyncAction.pb.h"
#include "waSyncdSnapshotRecovery/WAWebProtobufsSyncdSnapshotRecovery.pb.h"
#include "waUserPassword/WAWebProtobufsUserPassword.pb.h"

namespace corvimbel::proto {
namespace {

using namespace corvimbel::proto::golden;
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Reflection;
using ::testing::ElementsAre;
using WAWebProtobufsDeviceCapabilities::DeviceCapabilities;
using WAWebProtobufSyncAction::SyncActionData;
using WAWebProtobufSyncAction::SyncActionValue;

// Any generated type leads to the descriptor of the file that declares it, so the tests below can
// walk the whole schema from SyncActionValue.
const FileDescriptor* SyncActionFile() { return SyncActionValue::descriptor()->file(); }

// Compares the declaration order of the schema with a written-out list. Order matters because
// index paths are built from positions: inserting a message in the middle shifts every later one,
// even though no wire byte changes.
TEST(SyncAction, TopLevelMessagesAndEnumsSitAtTheirPlaces) {
  const std::vector<std::string> order = {
      "CallLogRecord",
      "CommunityNestingStateAction",
      "GroupHistoryToggleAction",
      "WASARootSecretAction",
      "SettingsSyncAction",
      "InteractiveMessageAction",
      "PrivateProcessingSettingAction",
      "AvatarUpdatedAction",
      "BizAISettingsNudgeAction",
      "MaibaAIFeaturesControlAction",
      "PaymentTosAction",
      "NotificationActivitySettingAction",
      "WaffleAccountLinkStateAction",
      "MerchantPaymentPartnerAction",
      "NoteEditAction",
      "StatusPrivacyAction",
      "MarketingMessageAction",
      "UsernameChatStartModeAction",
      "LabelEditAction",
      "PatchDebugData",
      "RecentEmojiWeight",
      "SyncActionValue",
      "BBProPendingCustomerBaseAction",
      "BusinessFolderActivationAction",
      "CtwaMessageReceivedAction",
      "CoexV2VersionAction",
      "SubscriptionsSyncV2Action",
      "ContactManagerMetadataAction",
      "CustomerDataAction",
      "BusinessBroadcastInsightsAction",
      "AutoOrganizeBusinessChatSetting",
      "NctSaltSyncAction",
      "ThreadPinAction",
      "AiThreadRenameAction",
      "StatusPostOptInNotificationPreferencesAction",
      "BroadcastListParticipant",
      "BusinessBroadcastCampaignAction",
      "BusinessBroadcastListAction",
      "BusinessBroadcastAssociationAction",
      "CtwaPerCustomerDataSharingAction",
      "OutContactAction",
      "LidContactAction",
      "FavoritesAction",
      "PrivacySettingChannelsPersonalisedRecommendationAction",
      "PrivacySettingDisableLinkPreviewsAction",
      "WamoUserIdentifierAction",
      "BubbleLockMessageAction",
      "LockChatAction",
      "CustomPaymentMethodsAction",
      "CustomPaymentMethod",
      "CustomPaymentMethodMetadata",
      "PaymentInfoAction",
      "LabelReorderingAction",
      "DeleteIndividualCallLogAction",
      "BotWelcomeRequestAction",
      "NewsletterSavedInterestsAction",
      "MusicUserIdAction",
      "UGCBot",
      "CallLogAction",
      "PrivacySettingRelayAllCalls",
      "DetectedOutcomesStatusAction",
      "ExternalWebBetaAction",
      "MarketingMessageBroadcastAction",
      "PnForLidChatAction",
      "ChatAssignmentOpenedStatusAction",
      "ChatAssignmentAction",
      "StickerAction",
      "RemoveRecentStickerAction",
      "PrimaryVersionAction",
      "NuxAction",
      "TimeFormatAction",
      "UserStatusMuteAction",
      "SubscriptionAction",
      "AgentAction",
      "AndroidUnsupportedActions",
      "PrimaryFeature",
      "KeyExpiration",
      "SyncActionMessage",
      "SyncActionMessageRange",
      "UnarchiveChatsSetting",
      "DeleteChatAction",
      "ClearChatAction",
      "MarkChatAsReadAction",
      "DeleteMessageForMeAction",
      "ArchiveChatAction",
      "RecentEmojiWeightsAction",
      "LabelSublistAction",
      "LabelAssociationAction",
      "QuickReplyAction",
      "LocaleSetting",
      "PushNameSetting",
      "PinAction",
      "MuteAction",
      "SharedDeviceSecretAction",
      "SharedDeviceAllowlistAction",
      "ContactAction",
      "StarAction",
      "SyncActionData",
  };
  const FileDescriptor* f = SyncActionFile();
  ASSERT_EQ(order.size(), 98u);
  // Both sizes are asserted before the loop, which keeps order[i] and message_type(i) within range
  // when a message has been added or removed.
  ASSERT_EQ(f->message_type_count(), 98);
  for (int i = 0; i < 98; ++i) EXPECT_EQ(f->message_type(i)->name(), order[i]) << "position " << i;

  ASSERT_EQ(f->enum_type_count(), 4);
  EXPECT_EQ(f->enum_type(0)->name(), "CollectionName");
  EXPECT_EQ(f->enum_type(1)->name(), "MutationProps");
  EXPECT_EQ(f->enum_type(2)->name(), "BusinessBroadcastCampaignBBProStatus");
  EXPECT_EQ(f->enum_type(3)->name(), "BusinessBroadcastCampaignStatus");
  // Position 21 is where SyncActionValue stands in the list above, counting from 0.
  EXPECT_THAT(IndexPath(SyncActionValue::descriptor()), ElementsAre(21));
  // Read from the outside in: WASARootSecretAction is message 3, RootSecretEntry its nested
  // message 0, and Status the enum 0 inside that.
  EXPECT_THAT(IndexPath(WAWebProtobufSyncAction::WASARootSecretAction::RootSecretEntry::Status_descriptor()),
              ElementsAre(3, 0, 0));

  const auto* coll = WAWebProtobufSyncAction::CollectionName_descriptor();
  ASSERT_EQ(coll->value_count(), 6);
  // The lookup goes by number, since the number is what travels on the wire; the position in the
  // enum would prove less.
  EXPECT_EQ(coll->FindValueByNumber(4)->name(), "CRITICAL_BLOCK");
  EXPECT_EQ(coll->FindValueByNumber(5)->name(), "CRITICAL_UNBLOCK_LOW");
}

// Holds SyncActionValue against a full table of number, name and type, then checks MutationProps
// against the same numbers. Adding an action to the schema therefore means a new row here, a
// MutationProps value and new counts.
TEST(SyncAction, ValueHasExactlyItsTableAndMutationPropsMatches) {
  // One row per field of SyncActionValue, in declaration order, since the loop below pairs
  // table[i] with field(i).
  struct Row {
    int number;
    const char* name;
    const char* type;  // scalar type name or the message's full name
  };
  const std::vector<Row> table = {
      {1, "timestamp", "int64"},
      {2, "starAction", "WAWebProtobufSyncAction.StarAction"},
      {3, "contactAction", "WAWebProtobufSyncAction.ContactAction"},
      {4, "muteAction", "WAWebProtobufSyncAction.MuteAction"},
      {5, "pinAction", "WAWebProtobufSyncAction.PinAction"},
      {7, "pushNameSetting", "WAWebProtobufSyncAction.PushNameSetting"},
      {8, "quickReplyAction", "WAWebProtobufSyncAction.QuickReplyAction"},
      {11, "recentEmojiWeightsAction", "WAWebProtobufSyncAction.RecentEmojiWeightsAction"},
      {14, "labelEditAction", "WAWebProtobufSyncAction.LabelEditAction"},
      {15, "labelAssociationAction", "WAWebProtobufSyncAction.LabelAssociationAction"},
      {16, "localeSetting", "WAWebProtobufSyncAction.LocaleSetting"},
      {17, "archiveChatAction", "WAWebProtobufSyncAction.ArchiveChatAction"},
      {18, "deleteMessageForMeAction", "WAWebProtobufSyncAction.DeleteMessageForMeAction"},
      {19, "keyExpiration", "WAWebProtobufSyncAction.KeyExpiration"},
      {20, "markChatAsReadAction", "WAWebProtobufSyncAction.MarkChatAsReadAction"},
      {21, "clearChatAction", "WAWebProtobufSyncAction.ClearChatAction"},
      {22, "deleteChatAction", "WAWebProtobufSyncAction.DeleteChatAction"},
      {23, "unarchiveChatsSetting", "WAWebProtobufSyncAction.UnarchiveChatsSetting"},
      {24, "primaryFeature", "WAWebProtobufSyncAction.PrimaryFeature"},
      {26, "androidUnsupportedActions", "WAWebProtobufSyncAction.AndroidUnsupportedActions"},
      {27, "agentAction", "WAWebProtobufSyncAction.AgentAction"},
      {28, "subscriptionAction", "WAWebProtobufSyncAction.SubscriptionAction"},
      {29, "userStatusMuteAction", "WAWebProtobufSyncAction.UserStatusMuteAction"},
      {30, "timeFormatAction", "WAWebProtobufSyncAction.TimeFormatAction"},
      {31, "nuxAction", "WAWebProtobufSyncAction.NuxAction"},
      {32, "primaryVersionAction", "WAWebProtobufSyncAction.PrimaryVersionAction"},
      {33, "stickerAction", "WAWebProtobufSyncAction.StickerAction"},
      {34, "removeRecentStickerAction", "WAWebProtobufSyncAction.RemoveRecentStickerAction"},
      {35, "chatAssignment", "WAWebProtobufSyncAction.ChatAssignmentAction"},
      {36, "chatAssignmentOpenedStatus", "WAWebProtobufSyncAction.ChatAssignmentOpenedStatusAction"},
      {37, "pnForLidChatAction", "WAWebProtobufSyncAction.PnForLidChatAction"},
      {38, "marketingMessageAction", "WAWebProtobufSyncAction.MarketingMessageAction"},
      {39, "marketingMessageBroadcastAction", "WAWebProtobufSyncAction.MarketingMessageBroadcastAction"},
      {40, "externalWebBetaAction", "WAWebProtobufSyncAction.ExternalWebBetaAction"},
      {41, "privacySettingRelayAllCalls", "WAWebProtobufSyncAction.PrivacySettingRelayAllCalls"},
      {42, "callLogAction", "WAWebProtobufSyncAction.CallLogAction"},
      {43, "ugcBot", "WAWebProtobufSyncAction.UGCBot"},
      {44, "statusPrivacy", "WAWebProtobufSyncAction.StatusPrivacyAction"},
      {45, "botWelcomeRequestAction", "WAWebProtobufSyncAction.BotWelcomeRequestAction"},
      {46, "deleteIndividualCallLog", "WAWebProtobufSyncAction.DeleteIndividualCallLogAction"},
      {47, "labelReorderingAction", "WAWebProtobufSyncAction.LabelReorderingAction"},
      {48, "paymentInfoAction", "WAWebProtobufSyncAction.PaymentInfoAction"},
      {49, "customPaymentMethodsAction", "WAWebProtobufSyncAction.CustomPaymentMethodsAction"},
      {50, "lockChatAction", "WAWebProtobufSyncAction.LockChatAction"},
      {51, "chatLockSettings", "WAWebProtobufsChatLockSettings.ChatLockSettings"},
      {52, "wamoUserIdentifierAction", "WAWebProtobufSyncAction.WamoUserIdentifierAction"},
      {53, "privacySettingDisableLinkPreviewsAction",
       "WAWebProtobufSyncAction.PrivacySettingDisableLinkPreviewsAction"},
      {54, "deviceCapabilities", "WAWebProtobufsDeviceCapabilities.DeviceCapabilities"},
      {55, "noteEditAction", "WAWebProtobufSyncAction.NoteEditAction"},
      {56, "favoritesAction", "WAWebProtobufSyncAction.FavoritesAction"},
      {57, "merchantPaymentPartnerAction", "WAWebProtobufSyncAction.MerchantPaymentPartnerAction"},
      {58, "waffleAccountLinkStateAction", "WAWebProtobufSyncAction.WaffleAccountLinkStateAction"},
      {59, "usernameChatStartMode", "WAWebProtobufSyncAction.UsernameChatStartModeAction"},
      {60, "notificationActivitySettingAction", "WAWebProtobufSyncAction.NotificationActivitySettingAction"},
      {61, "lidContactAction", "WAWebProtobufSyncAction.LidContactAction"},
      {62, "ctwaPerCustomerDataSharingAction", "WAWebProtobufSyncAction.CtwaPerCustomerDataSharingAction"},
      {63, "paymentTosAction", "WAWebProtobufSyncAction.PaymentTosAction"},
      {64, "privacySettingChannelsPersonalisedRecommendationAction",
       "WAWebProtobufSyncAction.PrivacySettingChannelsPersonalisedRecommendationAction"},
      {66, "detectedOutcomesStatusAction", "WAWebProtobufSyncAction.DetectedOutcomesStatusAction"},
      {68, "maibaAiFeaturesControlAction", "WAWebProtobufSyncAction.MaibaAIFeaturesControlAction"},
      {69, "businessBroadcastListAction", "WAWebProtobufSyncAction.BusinessBroadcastListAction"},
      {70, "musicUserIDAction", "WAWebProtobufSyncAction.MusicUserIdAction"},
      {71, "statusPostOptInNotificationPreferencesAction",
       "WAWebProtobufSyncAction.StatusPostOptInNotificationPreferencesAction"},
      {72, "avatarUpdatedAction", "WAWebProtobufSyncAction.AvatarUpdatedAction"},
      {74, "privateProcessingSettingAction", "WAWebProtobufSyncAction.PrivateProcessingSettingAction"},
      {75, "newsletterSavedInterestsAction", "WAWebProtobufSyncAction.NewsletterSavedInterestsAction"},
      {76, "aiThreadRenameAction", "WAWebProtobufSyncAction.AiThreadRenameAction"},
      {77, "interactiveMessageAction", "WAWebProtobufSyncAction.InteractiveMessageAction"},
      {78, "settingsSyncAction", "WAWebProtobufSyncAction.SettingsSyncAction"},
      {79, "outContactAction", "WAWebProtobufSyncAction.OutContactAction"},
      {80, "nctSaltSyncAction", "WAWebProtobufSyncAction.NctSaltSyncAction"},
      {81, "businessBroadcastCampaignAction", "WAWebProtobufSyncAction.BusinessBroadcastCampaignAction"},
      {82, "businessBroadcastInsightsAction", "WAWebProtobufSyncAction.BusinessBroadcastInsightsAction"},
      {83, "customerDataAction", "WAWebProtobufSyncAction.CustomerDataAction"},
      {84, "subscriptionsSyncV2Action", "WAWebProtobufSyncAction.SubscriptionsSyncV2Action"},
      {85, "threadPinAction", "WAWebProtobufSyncAction.ThreadPinAction"},
      {86, "autoOrganizeBusinessChatSetting", "WAWebProtobufSyncAction.AutoOrganizeBusinessChatSetting"},
      {87, "bizAiSettingsNudgeAction", "WAWebProtobufSyncAction.BizAISettingsNudgeAction"},
      {88, "coexV2VersionAction", "WAWebProtobufSyncAction.CoexV2VersionAction"},
      {89, "wasaRootSecretAction", "WAWebProtobufSyncAction.WASARootSecretAction"},
      {90, "bubbleLockMessageAction", "WAWebProtobufSyncAction.BubbleLockMessageAction"},
      {91, "labelSublistAction", "WAWebProtobufSyncAction.LabelSublistAction"},
      {92, "deviceCapabilitiesV2", "WAWebProtobufsDeviceCapabilities.DeviceCapabilities"},
      {93, "ctwaMessageReceivedAction", "WAWebProtobufSyncAction.CtwaMessageReceivedAction"},
      {94, "sharedDeviceAllowlistAction", "WAWebProtobufSyncAction.SharedDeviceAllowlistAction"},
      {95, "contactManagerMetadataAction", "WAWebProtobufSyncAction.ContactManagerMetadataAction"},
      {96, "businessFolderActivationAction", "WAWebProtobufSyncAction.BusinessFolderActivationAction"},
      {97, "groupHistoryToggleAction", "WAWebProtobufSyncAction.GroupHistoryToggleAction"},
      {98, "bbProPendingCustomerBaseAction", "WAWebProtobufSyncAction.BBProPendingCustomerBaseAction"},
      {99, "communityNestingStateAction", "WAWebProtobufSyncAction.CommunityNestingStateAction"},
      {100, "sharedDeviceSecretAction", "WAWebProtobufSyncAction.SharedDeviceSecretAction"},
  };
  const Descriptor* d = SyncActionValue::descriptor();
  // Must hold before the loop, which indexes the table with the field's position. The 91 rows are
  // the numbers 1 to 100 less the nine gaps listed further down.
  ASSERT_EQ(d->field_count(), static_cast<int>(table.size()));
  const auto* mp = WAWebProtobufSyncAction::MutationProps_descriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* fd = d->field(i);
    const Row& row = table[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(fd->number(), row.number);
    EXPECT_EQ(fd->name(), row.name);
    EXPECT_EQ(fd->label(), FieldDescriptor::LABEL_OPTIONAL);
    // A scalar has no message type, so the row for timestamp is matched against the scalar's type
    // name, int64, and the others against a full message name.
    std::string type = fd->message_type() ? fd->message_type()->full_name() : fd->type_name();
    EXPECT_EQ(type, row.type);
    // timestamp is the one field without a MutationProps value: that enum starts at 2.
    if (row.number == 1) continue;
    ASSERT_NE(mp->FindValueByNumber(row.number), nullptr) << "MutationProps lacks " << row.number;
  }
  // These are the gaps in the table. Some, such as 6 and 65, are still listed in MutationProps, so
  // a gap here does not mean the number is free.
  for (int unused : {6, 9, 10, 12, 13, 25, 65, 67, 73}) EXPECT_EQ(d->FindFieldByNumber(unused), nullptr) << unused;
  // Descriptors are unique per type, so comparing pointers proves that fields 54 and 92 share one
  // message type and not merely two of the same shape.
  EXPECT_EQ(d->FindFieldByNumber(54)->message_type(), d->FindFieldByNumber(92)->message_type());

  // The 90 fields other than timestamp plus the seven entries of without_field make 97, so
  // together these checks leave no room for a value that has neither a field nor an entry there.
  ASSERT_EQ(mp->value_count(), 97);
  EXPECT_EQ(mp->value(0)->name(), "STAR_ACTION");
  EXPECT_EQ(mp->value(0)->number(), 2);
  // With no value numbered 0, the enum's default is its first value, STAR_ACTION. An unset number
  // must therefore be told apart by presence and not by its default.
  EXPECT_EQ(mp->FindValueByNumber(0), nullptr);
  // Strictly rising numbers also rule out two names for one number, which the count of 97 relies
  // on.
  for (int i = 1; i < mp->value_count(); ++i) EXPECT_LT(mp->value(i - 1)->number(), mp->value(i)->number());
  // Values of MutationProps that have no field of the same number in SyncActionValue: four fall in
  // gaps of the table and three lie far above it, from 10001 on.
  const std::map<int, std::string> without_field = {
      {6, "SECURITY_NOTIFICATION_SETTING"}, {13, "LABEL_MESSAGE_ACTION"}, {65, "BUSINESS_BROADCAST_ASSOCIATION_ACTION"},
      {73, "GALAXY_FLOW_ACTION"},           {10001, "SHARE_OWN_PN"},      {10002, "BUSINESS_BROADCAST_ACTION"},
      {10003, "AI_THREAD_DELETE_ACTION"}};
  for (const auto& [num, name] : without_field) EXPECT_EQ(mp->FindValueByNumber(num)->name(), name);
  EXPECT_EQ(mp->FindValueByNumber(51)->name(), "CHAT_LOCK_SETTINGS");
  EXPECT_EQ(mp->FindValueByNumber(35)->name(), "CHAT_ASSIGNMENT");
  // 0 is unlisted, so the name falls back to the decimal number.
  EXPECT_EQ(EnumName(mp, 0), "0");
}

// Sets every required field of m (not the one named skip) to a plain value.
void FillRequired(google::protobuf::Message* m, const FieldDescriptor* skip = nullptr) {
  const Reflection* r = m->GetReflection();
  const Descriptor* d = m->GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // The skipped field is recognised by its descriptor pointer, so a field of the same name in
    // another message is still filled.
    if (!f->is_required() || f == skip) continue;
    switch (f->cpp_type()) {
      // This case covers bytes fields as well, as protobuf gives string and bytes the same C++
      // type.
      case FieldDescriptor::CPPTYPE_STRING:
        r->SetString(m, f, "x");
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        r->SetBool(m, f, true);
        break;
      case FieldDescriptor::CPPTYPE_ENUM:
        // Uses the first listed value, not the number 0, which a proto2 enum need not have. An
        // unlisted number would also blur what the test means by a present field.
        r->SetEnum(m, f, f->enum_type()->value(0));
        break;
      default:
        // A required number or submessage would end up here, so a schema that gains one needs a
        // new case. FAIL returns from this helper only; the calling test carries on, marked as
        // failed.
        FAIL() << "unexpected required type " << f->full_name();
    }
  }
}

// The chain of fields from SyncActionValue down to a message of type target.
std::vector<const FieldDescriptor*> PathTo(const Descriptor* target) {
  // Breadth-first search over message types. A queue entry carries the fields walked so far, so
  // the first arrival at the target also yields a shortest chain.
  std::deque<std::pair<const Descriptor*, std::vector<const FieldDescriptor*>>> todo{
      {SyncActionValue::descriptor(), {}}};
  std::set<const Descriptor*> seen;
  while (!todo.empty()) {
    // The front entry is copied into d and path, since pop_front destroys the original on the next
    // line.
    auto [d, path] = todo.front();
    todo.pop_front();
    if (d == target) return path;
    // A type is expanded once. Without this, message types that refer to each other would keep the
    // queue growing for a target that cannot be reached.
    if (!seen.insert(d).second) continue;
    for (int i = 0; i < d->field_count(); ++i) {
      if (const Descriptor* sub = d->field(i)->message_type()) {
        auto p = path;
        p.push_back(d->field(i));
        todo.push_back({sub, p});
      }
    }
  }
  // An empty chain means unreachable, but it is also the answer for SyncActionValue itself, which
  // needs no step.
  return {};
}

// First collects the required fields from the schema and pins their names, then for each one
// builds the smallest data that contains its message, once complete and once without that field,
// and checks both parsing and marshalling.
TEST(SyncAction, EveryRequiredFieldFailsTheWholeDataAtAnyDepth) {
  // Find the required fields by walking the file.
  std::vector<const FieldDescriptor*> required;
  const FileDescriptor* f = SyncActionFile();
  std::vector<const Descriptor*> todo;
  todo.reserve(f->message_type_count());
  for (int i = 0; i < f->message_type_count(); ++i) todo.push_back(f->message_type(i));
  // The vector grows while it is being walked, which is how deeper nesting is reached. An index
  // and a fresh size() are needed: push_back may move the storage and invalidate iterators.
  for (size_t i = 0; i < todo.size(); ++i) {
    for (int j = 0; j < todo[i]->nested_type_count(); ++j) todo.push_back(todo[i]->nested_type(j));
    for (int j = 0; j < todo[i]->field_count(); ++j)
      if (todo[i]->field(j)->is_required()) required.push_back(todo[i]->field(j));
  }
  std::vector<std::string> names;
  names.reserve(required.size());
  for (const auto* fd : required) names.push_back(fd->containing_type()->name() + "." + fd->name());
  // Sorting makes the expected list independent of where the messages stand in the file.
  std::sort(names.begin(), names.end());
  // Pins the full set of eleven. A field that becomes required, or stops being so, fails here even
  // though the loop below would adapt to it silently.
  EXPECT_THAT(names, ElementsAre("BroadcastListParticipant.lidJID", "CustomPaymentMethod.country",
                                 "CustomPaymentMethod.credentialID", "CustomPaymentMethod.type",
                                 "CustomPaymentMethodMetadata.key", "CustomPaymentMethodMetadata.value",
                                 "InteractiveMessageAction.type", "MerchantPaymentPartnerAction.country",
                                 "MerchantPaymentPartnerAction.status", "PaymentTosAction.accepted",
                                 "PaymentTosAction.paymentNotice"));

  for (const FieldDescriptor* missing : required) {
    SCOPED_TRACE(missing->full_name());
    auto path = PathTo(missing->containing_type());
    // An empty path would mean that the message cannot occur inside a SyncActionValue, and the
    // loop below would build nothing to test.
    ASSERT_FALSE(path.empty());
    // The complete round is the control: it shows that the same tree passes, so the second round
    // can fail only for the omitted field.
    for (bool complete : {true, false}) {
      SyncActionData data;
      data.set_index("[\"x\"]");
      google::protobuf::Message* m = data.mutable_value();
      // Walks down from the value, creating the submessage for each step and moving m onto it. A
      // repeated field gets one new element, a singular one is created in place. For
      // PaymentTosAction this is a single step, through field 63.
      for (const FieldDescriptor* step : path) {
        const Reflection* r = m->GetReflection();
        m = step->is_repeated() ? r->AddMessage(m, step) : r->MutableMessage(m, step);
        // The field is left out only at the type that declares it. The levels above are filled
        // completely, so the error cannot name one of their fields instead.
        FillRequired(m, (!complete && m->GetDescriptor() == missing->containing_type()) ? missing : nullptr);
      }
      std::string wire;
      // The partial form skips the required check, so even the incomplete tree yields bytes.
      // Parsing can then be tested on input that Marshal would not produce.
      ASSERT_TRUE(data.SerializePartialToString(&wire));
      auto parsed = Parse<SyncActionData>(wire);
      auto out = Marshal(data);
      if (complete) {
        EXPECT_TRUE(parsed) << parsed.error().What();
        EXPECT_TRUE(out);
        continue;
      }
      // For example "proto: required field WAWebProtobufSyncAction.PaymentTosAction.accepted not
      // set". Reading and writing must give the same text, with no trace of the outer
      // SyncActionData.
      const std::string want = "proto: required field " + missing->full_name() + " not set";
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().What(), want);
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().What(), want);
    }
  }
}

TEST(SyncAction, UnlistedNumberInARequiredEnumCountsAsPresent) {
  // SyncActionValue{interactiveMessageAction (77) {type (1) = 7}}: 7 is not listed.
  std::string wire = Unhex(
      "ea0402"
      "0807");
  auto v = Parse<SyncActionValue>(wire);
  // ea 04 is the tag of field 77 in two bytes: 77 * 8 + 2 = 618, which is 4 * 128 + 106. The
  // message is two bytes long, 08 07. The required type must count as present although 7 has no
  // name.
  ASSERT_TRUE(v) << v.error().What();
  const auto& action = v->interactivemessageaction();
  // The generated accessor cannot see the unlisted number, so has_type alone would report the
  // field as missing. EnumNumber is the call that finds it.
  EXPECT_FALSE(action.has_type());
  EXPECT_EQ(EnumNumber(action, "type"), 7);
  EXPECT_EQ(Marshal(*v).value(), wire);
  // Unset, it reads as its first listed value.
  EXPECT_EQ(WAWebProtobufSyncAction::InteractiveMessageAction().type(),
            WAWebProtobufSyncAction::InteractiveMessageAction::DISABLE_CTA);
}

// Same row layout as the goldens of the identity tests. The rows concentrate on places where two
// encodings are possible: packed or unpacked lists, negative numbers, empty submessages, and
// two-byte tags.
TEST(SyncAction, Goldens) {
  CheckGoldens({
      {"DeviceCapabilities{chatLockSupportLevel=FULL}",
       Build<DeviceCapabilities>([](auto& m) { m.set_chatlocksupportlevel(DeviceCapabilities::FULL); }),
       "0802",
       {"chatLockSupportLevel: FULL"},
       {"1: 2"}},
      {"reverseHistorySync [HATCH, HATCH] unpacked",
       Build<DeviceCapabilities>([](auto& m) {
         // Each element has its own 08 tag, giving 0801 twice, because the list is not declared
         // packed. A packed writer would produce 0a020101, which other tests here accept as input.
         m.mutable_reversehistorysync()->add_enabledproducts(DeviceCapabilities::ReverseHistorySync::HATCH);
         m.mutable_reversehistorysync()->add_enabledproducts(DeviceCapabilities::ReverseHistorySync::HATCH);
       }),
       "5204"
       "0801"
       "0801",
       {"reverseHistorySync {", "enabledProducts: HATCH"},
       {"10 {", "1: 1"}},
      {"mute action inside the data",
       Build<SyncActionData>([](auto& m) {
         m.set_index("[\"mute\"]");
         m.mutable_value()->set_timestamp(1);
         m.mutable_value()->mutable_muteaction()->set_muted(true);
         // A negative int64 is written as its 64-bit two's complement, ten bytes in all. Without
         // the schema the sign is unknown, so the numeric text shows 18446744073709551615. The
         // mute action is then 2 + 11 = 13 bytes, hence length 0d.
         m.mutable_value()->mutable_muteaction()->set_muteendtimestamp(-1);
         // Version is field 4, tag 20. Field 3, the padding, stays unset and so leaves no bytes
         // between value and version.
         m.set_version(2);
       }),
       "0a08"
       "5b226d757465225d"
       "1211"
       "0801"
       "220d"
       "0801"
       "10ffffffffffffffffff01"
       "2002",
       {"index: \"[\\\"mute\\\"]\"", "value {", "timestamp: 1", "muteAction {", "muted: true", "muteEndTimestamp: -1",
        "version: 2"},
       {"1: \"[\\\"mute\\\"]\"", "2 {", "4 {", "2: 18446744073709551615", "4: 2"}},
      {"chat lock settings with an empty secret code",
       Build<SyncActionValue>([](auto& m) { m.mutable_chatlocksettings()->mutable_secretcode(); }),
       "9a0302"
       "1200",
       {"chatLockSettings {", "secretCode {"},
       {"51 {", "2: \"\""}},
      {"both device capability fields",
       Build<SyncActionValue>([](auto& m) {
         // The two fields share a type, so they get different levels to expose a mix-up. Tag b2 03
         // is 54 * 8 + 2 = 434, and e2 05 is 92 * 8 + 2 = 738.
         m.mutable_devicecapabilities()->set_chatlocksupportlevel(DeviceCapabilities::MINIMAL);
         m.mutable_devicecapabilitiesv2()->set_chatlocksupportlevel(DeviceCapabilities::FULL);
       }),
       "b20302"
       "0801"
       "e20502"
       "0802",
       {"deviceCapabilities {", "chatLockSupportLevel: MINIMAL", "deviceCapabilitiesV2 {",
        "chatLockSupportLevel: FULL"},
       {"54 {", "92 {"}},
      {"status privacy modes are written unpacked",
       Build<WAWebProtobufSyncAction::StatusPrivacyAction>([](auto& m) {
         // Two records of field 6, tag 30, in the order added. The values 2 and 4 are the enum
         // numbers of CONTACTS and CUSTOM_LIST.
         m.add_modes(WAWebProtobufSyncAction::StatusPrivacyAction::CONTACTS);
         m.add_modes(WAWebProtobufSyncAction::StatusPrivacyAction::CUSTOM_LIST);
       }),
       "3002"
       "3004",
       {"modes: CONTACTS", "modes: CUSTOM_LIST"},
       {"6: 2", "6: 4"}},
      {"label order is written unpacked",
       Build<WAWebProtobufSyncAction::LabelReorderingAction>([](auto& m) {
         // 3 is added before 1 and must stay first: here the order of the elements is the content,
         // so nothing may sort them.
         m.add_sortedlabelids(3);
         m.add_sortedlabelids(1);
       }),
       "0803"
       "0801",
       {"sortedLabelIDs: 3", "sortedLabelIDs: 1"},
       {"1: 3", "1: 1"}},
      {"patch",
       Build<WAWebProtobufsServerSync::SyncdPatch>([](auto& m) {
         // The version is a message with a version field of its own, so it appears as 0a02 around
         // 0807 and not as a bare number.
         m.mutable_version()->set_version(7);
         auto* mut = m.add_mutations();
         mut->set_operation(WAWebProtobufsServerSync::SyncdMutation::REMOVE);
         // The key id is a message too. Its three bytes 0a016b sit in field 3 of the record, which
         // makes the record 5 bytes and the mutation 2 + 2 + 5 = 9.
         mut->mutable_record()->mutable_keyid()->set_id("k");
         m.set_patchmac("M");
       }),
       "0a020807"
       "1209"
       "0801"
       "1205"
       "1a030a016b"
       "2a014d",
       {"version {", "version: 7", "operation: REMOVE", "keyID {", "ID: \"k\"", "patchMAC: \"M\""},
       {"1 {", "2 {", "5: \"M\""}},
      {"snapshot recovery carries plain sync data",
       Build<WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery>([](auto& m) {
         m.mutable_version()->set_version(3);
         m.set_collectionname("regular_high");
         auto* rec = m.add_mutationrecords();
         // The record's value is read as sync data directly, with the index in plain text. keyid
         // is a plain field here, 12014b, unlike in a patch record, where it is wrapped in a
         // message.
         rec->mutable_value()->set_index("[]");
         rec->set_keyid("K");
       }),
       "0a020803"
       "120c"
       "726567756c61725f68696768"
       "1a09"
       "0a04"
       "0a025b5d"
       "12014b",
       {"collectionName: \"regular_high\"", "mutationRecords {", "index: \"[]\"", "keyID: \"K\""},
       {"2: \"regular_high\"", "3 {"}},
  });
}

// Feeds bytes that the writer would not produce, or that the schema does not fully describe, and
// checks the values read and the bytes written back.
TEST(SyncAction, OtherWireFormsAndUnknownFieldsParse) {
  // The packed form of the unpacked enum list parses to the same list, written back unpacked.
  auto dc =
      Parse<DeviceCapabilities>(Unhex("5204"
                                      "0a020101"));
  ASSERT_TRUE(dc);
  // 0a020101 is one length-delimited record with two elements. A protobuf parser must accept
  // either form for a repeated scalar or enum, whatever the schema declares.
  EXPECT_THAT(dc->reversehistorysync().enabledproducts(), ElementsAre(DeviceCapabilities::ReverseHistorySync::HATCH,
                                                                      DeviceCapabilities::ReverseHistorySync::HATCH));
  EXPECT_EQ(Hex(Marshal(*dc).value()),
            "5204"
            "0801"
            "0801");
  auto labels =
      Parse<WAWebProtobufSyncAction::LabelReorderingAction>(Unhex("0a03"
                                                                  "030102"));
  ASSERT_TRUE(labels);
  EXPECT_THAT(labels->sortedlabelids(), ElementsAre(3, 1, 2));
  // The same change of form for integers: one packed record comes in and three 08 records go out,
  // with the order 3, 1, 2 intact.
  EXPECT_EQ(Hex(Marshal(*labels).value()),
            "0803"
            "0801"
            "0802");

  // Empty encodings: defaults read, nothing is written back.
  auto empty_dc = Parse<DeviceCapabilities>("");
  ASSERT_TRUE(empty_dc);
  // The accessors return the enum defaults, while the empty output below shows that reading them
  // does not set anything.
  EXPECT_EQ(empty_dc->chatlocksupportlevel(), DeviceCapabilities::NONE);
  EXPECT_EQ(empty_dc->membernametagprimarysupport(), DeviceCapabilities::DISABLED);
  EXPECT_EQ(Marshal(*empty_dc).value(), "");
  auto empty_mut = Parse<WAWebProtobufsServerSync::SyncdMutation>("");
  ASSERT_TRUE(empty_mut);
  // An empty mutation reads as SET although no operation was sent, and it has no record. Code that
  // acts on a mutation has to check has_record before using its contents.
  EXPECT_EQ(empty_mut->operation(), WAWebProtobufsServerSync::SyncdMutation::SET);
  EXPECT_FALSE(empty_mut->has_record());
  EXPECT_EQ(Marshal(*empty_mut).value(), "");
  auto empty_value = Parse<SyncActionValue>("");
  ASSERT_TRUE(empty_value);
  EXPECT_EQ(empty_value->timestamp(), 0);

  // Fields the schema does not list survive: SyncActionValue field 65, DeviceCapabilities field 13.
  for (const char* hex : {"8a0400", "8a040108",
                          "0801"
                          "68"
                          "05"}) {
    auto v = Parse<SyncActionValue>(Unhex(hex));
    ASSERT_TRUE(v) << hex;
    // 8a 04 is the tag of field 65 with a length (65 * 8 + 2 = 522). The payload 08 in the second
    // input is not a valid message, but it is kept because an unknown field is never decoded. The
    // third input has timestamp 1, then the unlisted field 13 as 6805.
    EXPECT_EQ(Hex(Marshal(*v).value()), hex);
  }
  auto dc13 =
      Parse<DeviceCapabilities>(Unhex("0802"
                                      "6801"));
  ASSERT_TRUE(dc13);
  // The known field 1 comes first in the input and the unknown field 13 after it, matching the
  // order in which they are written.
  EXPECT_EQ(Hex(Marshal(*dc13).value()),
            "0802"
            "6801");

  // An unlisted operation survives too.
  auto op = Parse<WAWebProtobufsServerSync::SyncdMutation>(Unhex("0805"));
  ASSERT_TRUE(op);
  // The generated operation() would give the default SET for this input; the helper reports the 5
  // that was actually sent.
  EXPECT_EQ(EnumNumber(*op, "operation"), 5);
  EXPECT_EQ(Hex(Marshal(*op).value()), "0805");

  // The accessors of an absent blob reference give empty values.
  const WAWebProtobufsServerSync::ExternalBlobReference* absent = nullptr;
  // A null pointer yields a default message, so callers can chain an accessor without a null test.
  // They cannot tell an absent blob from one with empty fields that way.
  EXPECT_EQ(OrDefault(absent).directpath(), "");
  EXPECT_EQ(OrDefault(absent).mediakey(), "");
  WAWebProtobufsServerSync::ExternalBlobReference ref;
  ref.set_directpath("/v/t62");
  // A pointer to a real message passes its own values through.
  EXPECT_EQ(OrDefault(&ref).directpath(), "/v/t62");

  // Padding of any content is carried.
  auto data = Parse<SyncActionData>(Unhex("1a03ffffff"));
  ASSERT_TRUE(data);
  // Tag 1a is field 3 with three bytes of ff. That is not valid UTF-8, so the content must be
  // handled as raw bytes and not as text.
  EXPECT_EQ(data->padding(), std::string("\xff\xff\xff"));
}

// Parses both members of a oneof in either order, then checks which one is set and which bytes are
// written. The second half covers the argument list, the unset enums and the index paths.
TEST(SyncAction, UserPasswordOneofKeepsTheMemberReadLast) {
  using Value = WAWebProtobufsUserPassword::UserPassword::TransformerArg::Value;
  // back is the expected re-encoding, which differs from wire when a member that was read earlier
  // has been replaced.
  struct Case {
    const char* what;
    const char* wire;
    Value::ValueCase want;
    const char* back;
  };
  for (const Case& c : {
           Case{"blob then integer",
                "0a0141"
                "1005",
                Value::kAsUnsignedInteger, "1005"},
           Case{"integer then blob",
                "1005"
                "0a0141",
                Value::kAsBlob, "0a0141"},
           Case{"integer zero is written", "1000", Value::kAsUnsignedInteger, "1000"},
           Case{"neither", "", Value::VALUE_NOT_SET, ""},
       }) {
    SCOPED_TRACE(c.what);
    auto v = Parse<Value>(Unhex(c.wire));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->value_case(), c.want);
    // 0a0141 followed by 1005 comes back as 1005 alone: setting one member of a oneof clears the
    // other, so the loser's bytes are gone for good. The zero case keeps 1000, because a oneof
    // remembers which member was set even when its value is 0.
    EXPECT_EQ(Hex(Marshal(*v).value()), c.back);
  }
  // Arguments keep their order, repeated keys included; unset enums read as 0 and stay unset.
  auto pw =
      Parse<WAWebProtobufsUserPassword::UserPassword>(Unhex("1a03"
                                                            "0a0161"
                                                            "1a03"
                                                            "0a0162"
                                                            "1a03"
                                                            "0a0161"));
  ASSERT_TRUE(pw);
  // The arguments are a list, not a map: the second "a" neither replaces the first nor moves next
  // to it. The size is asserted before the elements are indexed.
  ASSERT_EQ(pw->transformerarg_size(), 3);
  EXPECT_EQ(pw->transformerarg(0).key(), "a");
  EXPECT_EQ(pw->transformerarg(1).key(), "b");
  EXPECT_EQ(pw->transformerarg(2).key(), "a");
  EXPECT_EQ(pw->transformer(), WAWebProtobufsUserPassword::UserPassword::NONE);
  EXPECT_EQ(pw->encoding(), WAWebProtobufsUserPassword::UserPassword::UTF8);
  // The accessor above returned NONE without the field having been sent, so presence is the only
  // way to tell an explicit NONE from no transformer.
  EXPECT_FALSE(pw->has_transformer());
  EXPECT_THAT(IndexPath(WAWebProtobufsUserPassword::UserPassword::Transformer_descriptor()), ElementsAre(0, 0));
  EXPECT_THAT(IndexPath(DeviceCapabilities::ReverseHistorySync::Product_descriptor()), ElementsAre(0, 0, 0));
  // AiThread is nested message 1 of DeviceCapabilities, and on the next line ChatLockSupportLevel
  // is its nested enum 1. Messages and enums are counted separately, so the kind of type is needed
  // to make sense of the last number.
  EXPECT_THAT(IndexPath(DeviceCapabilities::AiThread::SupportLevel_descriptor()), ElementsAre(0, 1, 0));
  EXPECT_THAT(IndexPath(DeviceCapabilities::ChatLockSupportLevel_descriptor()), ElementsAre(0, 1));
}

}  // namespace
}  // namespace corvimbel::proto
