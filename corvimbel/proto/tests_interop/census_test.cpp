// Census of the interop schema files: names, imports and the totals of messages,
// enums, fields and oneofs, plus the properties every file shares.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "corvimbel/proto/protoutil.h"
#include "corvimbel/proto/tests_interop/interop_files.h"

namespace corvimbel::proto::interop_test {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// Walks the descriptors of the interop schema files and compares them with a hand-kept census.
// Count descends through nested messages, adds to one set of totals per file and passes each field
// to a callback, where the rules common to all files are checked. The later tests fix what totals
// cannot show: index paths, field order, odd names and odd numbers. Adding, removing or moving
// something in a schema file means updating the matching expectations here.
struct Totals {
  int messages = 0, enums = 0, fields = 0, oneofs = 0, oneof_members = 0;
};

// Handles one message and then calls itself for each nested one, so the totals cover every depth
// below the starting message. Only enums declared inside messages are seen here; the caller has to
// add those declared at file level.
void Count(const Descriptor* d, Totals& t, const std::function<void(const FieldDescriptor*)>& each) {
  t.messages++;
  t.enums += d->enum_type_count();
  // Members of a oneof are ordinary fields too and are included in this number.
  t.fields += d->field_count();
  t.oneofs += d->real_oneof_decl_count();
  // Real oneofs come before the synthetic ones that protobuf makes for proto3 optional fields, so
  // indexes below the real count always point at real ones.
  for (int i = 0; i < d->real_oneof_decl_count(); i++) t.oneof_members += d->oneof_decl(i)->field_count();
  for (int i = 0; i < d->field_count(); i++) each(d->field(i));
  for (int i = 0; i < d->nested_type_count(); i++) Count(d->nested_type(i), t, each);
}

// One census row. Imports are listed in the order in which the schema file declares them, and the
// four numbers are totals over all nesting levels, in the order messages, enums, fields, oneofs.
struct Expect {
  std::string file, package;
  std::vector<std::string> imports;
  int messages, enums, fields, oneofs;
};

TEST(InteropCensus, EveryFile) {
  const std::string media = "instamadilloCoreTypeMedia/InstamadilloCoreTypeMedia.proto";
  const std::string common = "waCommon/WACommon.proto";
  // Rows must stand in the same order as InteropFiles() returns the files, because the two lists
  // are compared by position and not by name.
  const Expect expect[] = {
      {"waMsgTransport/WAMsgTransport.proto", "WAMsgTransport", {common}, 11, 1, 30, 0},
      {"waMsgApplication/WAMsgApplication.proto", "WAMsgApplication", {common}, 10, 2, 40, 3},
      {"waMultiDevice/WAMultiDevice.proto", "WAMultiDevice", {}, 11, 0, 17, 2},
      {"instamadilloTransportPayload/InstamadilloTransportPayload.proto",
       "InstamadilloTransportPayload",
       {"instamadilloAddMessage/InstamadilloAddMessage.proto",
        "instamadilloDeleteMessage/InstamadilloDeleteMessage.proto",
        "instamadilloSupplementMessage/InstamadilloSupplementMessage.proto"},
       2,
       1,
       9,
       1},
      {"waArmadilloXMA/WAArmadilloXMA.proto", "WAArmadilloXMA", {common}, 2, 5, 35, 0},
      {"waConsumerApplication/WAConsumerApplication.proto", "WAConsumerApplication", {common}, 33, 3, 98, 5},
      {"waMediaTransport/WAMediaTransport.proto", "WAMediaTransport", {common}, 25, 4, 86, 1},
      {"waArmadilloApplication/WAArmadilloApplication.proto",
       "WAArmadilloApplication",
       {"waArmadilloXMA/WAArmadilloXMA.proto", common},
       33,
       8,
       92,
       9},
      {"instamadilloAddMessage/InstamadilloAddMessage.proto",
       "InstamadilloAddMessage",
       {"instamadilloCoreTypeActionLog/InstamadilloCoreTypeActionLog.proto",
        "instamadilloCoreTypeAdminMessage/InstamadilloCoreTypeAdminMessage.proto",
        "instamadilloCoreTypeCollection/InstamadilloCoreTypeCollection.proto",
        "instamadilloCoreTypeLink/InstamadilloCoreTypeLink.proto", media,
        "instamadilloCoreTypeText/InstamadilloCoreTypeText.proto",
        "instamadilloXmaContentRef/InstamadilloXmaContentRef.proto"},
       11,
       1,
       31,
       1},
      {"instamadilloDeleteMessage/InstamadilloDeleteMessage.proto", "InstamadilloDeleteMessage", {}, 1, 0, 1, 0},
      {"instamadilloCoreTypeText/InstamadilloCoreTypeText.proto", "InstamadilloCoreTypeText", {media}, 5, 1, 18, 0},
      {"instamadilloCoreTypeLink/InstamadilloCoreTypeLink.proto", "InstamadilloCoreTypeLink", {media}, 3, 0, 13, 0},
      {"instamadilloCoreTypeCollection/InstamadilloCoreTypeCollection.proto",
       "InstamadilloCoreTypeCollection",
       {media},
       1,
       0,
       2,
       0},
      {"instamadilloCoreTypeActionLog/InstamadilloCoreTypeActionLog.proto",
       "InstamadilloCoreTypeActionLog",
       {},
       2,
       0,
       2,
       1},
      {"instamadilloCoreTypeAdminMessage/InstamadilloCoreTypeAdminMessage.proto",
       "InstamadilloCoreTypeAdminMessage",
       {},
       2,
       1,
       3,
       1},
      {media, "InstamadilloCoreTypeMedia", {}, 11, 3, 52, 2},
      {"instamadilloXmaContentRef/InstamadilloXmaContentRef.proto", "InstamadilloXmaContentRef", {}, 13, 3, 31, 1},
      {"instamadilloSupplementMessage/InstamadilloSupplementMessage.proto",
       "InstamadilloSupplementMessage",
       {media},
       8,
       0,
       28,
       1},
  };
  const auto& files = InteropFiles();
  // This has to stop the test on a mismatch, since the loop below uses the file index to read the
  // expectation table.
  ASSERT_EQ(files.size(), std::size(expect));
  // Collected over all files and checked once after the loop, because the expected names come from
  // several of them.
  std::set<std::string> packed;
  for (size_t i = 0; i < files.size(); i++) {
    const FileDescriptor* f = files[i];
    const Expect& e = expect[i];
    SCOPED_TRACE(e.file);
    EXPECT_EQ(f->name(), e.file);
    EXPECT_EQ(f->package(), e.package);
    EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO2);
    // The pool must return the very same descriptor object, not merely one with an equal name.
    EXPECT_EQ(google::protobuf::DescriptorPool::generated_pool()->FindFileByName(e.file), f);
    std::vector<std::string> imports;
    imports.reserve(f->dependency_count());
    for (int j = 0; j < f->dependency_count(); j++) imports.push_back(f->dependency(j)->name());
    EXPECT_EQ(imports, e.imports);
    EXPECT_EQ(f->service_count(), 0);
    EXPECT_EQ(f->extension_count(), 0);
    Totals t;
    // Starts from the file-level enums, which Count does not see.
    t.enums = f->enum_type_count();
    for (int j = 0; j < f->message_type_count(); j++) {
      Count(f->message_type(j), t, [&](const FieldDescriptor* fd) {
        // Every field is optional or repeated, without a default, and reads back under
        // its own name in JSON.
        EXPECT_NE(fd->label(), FieldDescriptor::LABEL_REQUIRED) << fd->full_name();
        EXPECT_FALSE(fd->has_default_value()) << fd->full_name();
        EXPECT_EQ(fd->json_name(), fd->name()) << fd->full_name();
        // In proto2 a repeated number is packed only if the schema asks for it. The option changes
        // the bytes written, so the exact set of such fields is fixed after the loop.
        if (fd->is_packed()) packed.insert(fd->full_name());
      });
    }
    EXPECT_EQ(t.messages, e.messages);
    EXPECT_EQ(t.enums, e.enums);
    EXPECT_EQ(t.fields, e.fields);
    EXPECT_EQ(t.oneofs, e.oneofs);
    if (e.package == "WAArmadilloApplication") {
      // Only this file has its oneof members counted: 33 of its 92 fields, spread over 9 oneofs.
      EXPECT_EQ(t.oneof_members, 33);
    }
  }
  // The order does not matter, but the set must match exactly, so both a new packed field and a
  // lost one fail.
  EXPECT_THAT(packed,
              ::testing::UnorderedElementsAre(
                  "WAMultiDevice.MultiDevice.ApplicationData.AppStateSyncKey.AppStateSyncKeyData."
                  "AppStateSyncKeyFingerprint.deviceIndexes",
                  "WAMediaTransport.ImageTransport.Ancillary.memoriesConceptScores",
                  "WAMediaTransport.ImageTransport.Ancillary.memoriesConceptIDs",
                  "InstamadilloCoreTypeMedia.StaticPhoto.scanLengths", "InstamadilloCoreTypeMedia.Voice.waveforms"));
}

// Declaration order shows in the legacy index paths peers and tools rely on.
TEST(InteropCensus, IndexPaths) {
  // Finds a message by its full name and gives its position as a list of zero-based indexes from
  // the file level down. InteropFiles() is called first so that the generated schema code is
  // referenced before the pool is asked by name.
  auto msg = [](const char* name) {
    InteropFiles();
    return IndexPath(google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(name));
  };
  // The same for enums, except that the last index counts among the enums of the enclosing message
  // or file, not among its messages.
  auto en = [](const char* name) {
    InteropFiles();
    return IndexPath(google::protobuf::DescriptorPool::generated_pool()->FindEnumTypeByName(name));
  };
  using V = std::vector<int>;
  // Reads as the first message of the file, its sixth nested message, and the tenth one nested in
  // that.
  EXPECT_EQ(msg("WAArmadilloApplication.Armadillo.Content.CommonSticker"), (V{0, 5, 9}));
  EXPECT_EQ(msg("WAConsumerApplication.ConsumerApplication.Payload"), (V{0, 0}));
  // Metadata is the third message nested in the first one, and the enum is the first declared
  // inside it.
  EXPECT_EQ(en("WAConsumerApplication.ConsumerApplication.Metadata.SpecialTextSize"), (V{0, 2, 0}));
  EXPECT_EQ(msg("WAMediaTransport.ImageTransport"), (V{1}));
  EXPECT_EQ(msg("WAMediaTransport.WAMediaTransport.Ancillary.Thumbnail.DownloadableThumbnail"), (V{0, 0, 0, 0}));
  EXPECT_EQ(en("WAMediaTransport.AudioTransport.Integral.AudioFormat"), (V{3, 1, 0}));
  EXPECT_EQ(msg("InstamadilloAddMessage.AddMessagePayload"), (V{0}));
  EXPECT_EQ(en("InstamadilloAddMessage.Placeholder.Type"), (V{10, 0}));
  EXPECT_EQ(msg("InstamadilloDeleteMessage.DeleteMessagePayload"), (V{0}));
  EXPECT_EQ(msg("WAMsgTransport.DeviceListMetadata"), (V{1}));
  EXPECT_EQ(msg("WAMsgApplication.MessageApplication.EphemeralSetting"), (V{0, 6}));
  EXPECT_EQ(msg("WAMultiDevice.MultiDevice.Signal"), (V{0, 3}));
  // An enum at file level has a path of one element. The same path {0} on a message would mean the
  // first message, so a path is only meaningful together with its kind.
  EXPECT_EQ(en("InstamadilloTransportPayload.PayloadCreator"), (V{0}));
}

// Shapes that look irregular but are part of the format.
TEST(InteropCensus, IrregularShapes) {
  const auto* xma = WAArmadilloXMA::ExtendedContentMessage::descriptor();
  EXPECT_EQ(xma->FindEnumTypeByName("ExtendedContentType")->value_count(), 91);
  EXPECT_EQ(xma->FindEnumTypeByName("CtaButtonType")->value_count(), 1);
  // The only value is 11 and there is no zero. In proto2 an unset enum field reads as the first
  // declared value, so such a field without a default would give 11.
  EXPECT_EQ(xma->FindEnumTypeByName("CtaButtonType")->value(0)->number(), 11);

  // Declared order differs from number order in these messages.
  auto numbers = [](const Descriptor* d) {
    // field(i) follows the declaration, so the list keeps the order of the schema text instead of
    // sorting by number.
    std::vector<int> out;
    out.reserve(d->field_count());
    for (int i = 0; i < d->field_count(); i++) out.push_back(d->field(i)->number());
    return out;
  };
  using V = std::vector<int>;
  // Field 1 is declared last here. Sorting the schema by number would leave the encoded values
  // readable but change the field indexes.
  EXPECT_EQ(numbers(WAMsgApplication::MessageApplication_SubProtocolPayload::descriptor()), (V{2, 3, 4, 5, 6, 7, 1}));
  EXPECT_EQ(numbers(WAMsgApplication::MessageApplication_EphemeralSetting::descriptor()), (V{2, 3, 5, 4}));
  EXPECT_EQ(numbers(WAConsumerApplication::ConsumerApplication_InteractiveAnnotation::descriptor()), (V{2, 1}));
  EXPECT_EQ(numbers(WAArmadilloApplication::Armadillo_ApplicationData_MetadataSyncAction::descriptor()),
            (V{101, 102, 103, 104, 1}));
  EXPECT_EQ(numbers(WAArmadilloApplication::Armadillo_Content_RavenMessage::descriptor()), (V{2, 3, 1}));

  // Spellings kept as the peers have them.
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  EXPECT_NE(pool->FindMessageTypeByName("WAConsumerApplication.ConsumerApplication.StatusTextMesage"), nullptr);
  // Enum values are scoped beside their enum, not inside it, so the path names the enclosing
  // message and then the value, without the enum's own name.
  EXPECT_NE(pool->FindEnumValueByName("InstamadilloCoreTypeMedia.Raven.RAVEN_VIEW_MODEL_ONCE"), nullptr);
  EXPECT_NE(pool->FindEnumValueByName("InstamadilloCoreTypeMedia.Media.NONE"), nullptr);
  // NONE is 1 here, so code must not take it for a zero value.
  EXPECT_EQ(pool->FindEnumValueByName("InstamadilloCoreTypeMedia.Media.NONE")->number(), 1);
  // The field says MessageContent while its type says ContentMessage; the two names differ in word
  // order and must not be aligned.
  EXPECT_EQ(WAArmadilloApplication::Armadillo_Content::descriptor()
                ->FindFieldByName("extendedMessageContentWithSear")
                ->message_type()
                ->name(),
            "ExtendedContentMessageWithSear");

  // Fixed-width colours and floats.
  const auto* status = WAConsumerApplication::ConsumerApplication_StatusTextMesage::descriptor();
  // A fixed32 always takes four bytes. An opaque colour such as ff000000 would need five as a
  // varint, and changing the type would break the wire format.
  EXPECT_EQ(status->FindFieldByName("textArgb")->type(), FieldDescriptor::TYPE_FIXED32);
  EXPECT_EQ(status->FindFieldByName("backgroundArgb")->type(), FieldDescriptor::TYPE_FIXED32);

  // The legacy gzip descriptor view is available for every file.
  for (const FileDescriptor* f : InteropFiles()) EXPECT_FALSE(GzippedFileDescriptor(f).empty()) << f->name();
}

}  // namespace
}  // namespace corvimbel::proto::interop_test
