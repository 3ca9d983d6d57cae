// Census of every schema file: name, package, imports in order, and the numbers of
// messages, enums and fields read from the generated descriptors.
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "waAdv/WAAdv.pb.h"
#include "waCert/WACert.pb.h"
#include "waChatLockSettings/WAWebProtobufsChatLockSettings.pb.h"
#include "waCommon/WACommon.pb.h"
#include "waCompanionReg/WACompanionReg.pb.h"
#include "waDeviceCapabilities/WAWebProtobufsDeviceCapabilities.pb.h"
#include "waLidMigrationSyncPayload/WAWebProtobufLidMigrationSyncPayload.pb.h"
#include "waServerSync/WAWebProtobufsServerSync.pb.h"
#include "waSyncAction/WAWebProtobufSyncAction.pb.h"
#include "waSyncdSnapshotRecovery/WAWebProtobufsSyncdSnapshotRecovery.pb.h"
#include "waUserPassword/WAWebProtobufsUserPassword.pb.h"
#include "waVnameCert/WAWebProtobufsVnameCert.pb.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace corvimbel::proto {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FileDescriptor;

// Totals over a whole file at every nesting depth, unlike a descriptor's own counts, which cover
// one level.
struct Counts {
  int messages = 0, enums = 0, fields = 0;
};

// Adds a message and everything nested in it to the running totals in c, so the caller must start
// from a zeroed or deliberately seeded Counts.
void CountIn(const Descriptor* d, Counts& c) {
  c.messages++;
  // Only enums declared directly in this message are added here; those of nested messages come in
  // through the recursion, so none is counted twice.
  c.enums += d->enum_type_count();
  c.fields += d->field_count();
  for (int i = 0; i < d->nested_type_count(); ++i) CountIn(d->nested_type(i), c);
}

Counts CountFile(const FileDescriptor* f) {
  Counts c;
  // Top-level enums belong to no message and CountIn would miss them, so they seed the total. In
  // WACommon one such enum plus three declared inside messages make the expected 4.
  c.enums = f->enum_type_count();
  for (int i = 0; i < f->message_type_count(); ++i) CountIn(f->message_type(i), c);
  return c;
}

// Expected figures for one file next to the descriptor they are checked against. The rows are
// filled by position, and the last five members are all int, so two swapped numbers still compile
// and show up only as a failed expectation.
struct FileCensus {
  const FileDescriptor* file;
  std::string name, package;
  std::vector<std::string> imports;
  // The first two count top-level declarations only, the last three the whole tree. For WACert, 2
  // top-level messages against 5 in all means 3 are nested.
  int top_messages, top_enums, messages, enums, fields;
};

// One row per schema file, reached through the descriptor of a message the file declares. Naming a
// generated type also makes the test depend on that file's generated code at link time. A schema
// change that adds or removes a message, enum or field needs its row updated: one new top-level
// message with two fields raises top_messages and messages by 1 and fields by 2.
std::vector<FileCensus> CoreFiles() {
  return {
      {WAWebProtobufsWa6::HandshakeMessage::descriptor()->file(),
       "waWa6/WAWebProtobufsWa6.proto",
       "WAWebProtobufsWa6",
       {},
       2,
       0,
       12,
       13,
       113},
      {WACert::CertChain::descriptor()->file(), "waCert/WACert.proto", "WACert", {}, 2, 0, 5, 0, 16},
      {WAWebProtobufsVnameCert::VerifiedNameCertificate::descriptor()->file(),
       "waVnameCert/WAWebProtobufsVnameCert.proto",
       "WAWebProtobufsVnameCert",
       {},
       5,
       0,
       6,
       5,
       26},
      {WAAdv::ADVSignedDeviceIdentity::descriptor()->file(), "waAdv/WAAdv.proto", "WAAdv", {}, 5, 1, 5, 1, 20},
      {WACompanionReg::DeviceProps::descriptor()->file(),
       "waCompanionReg/WACompanionReg.proto",
       "WACompanionReg",
       {},
       8,
       0,
       10,
       1,
       52},
      {WACommon::MessageKey::descriptor()->file(), "waCommon/WACommon.proto", "WACommon", {}, 7, 1, 7, 4, 26},
      {WAWebProtobufLidMigrationSyncPayload::LIDMigrationMapping::descriptor()->file(),
       "waLidMigrationSyncPayload/WAWebProtobufLidMigrationSyncPayload.proto",
       "WAWebProtobufLidMigrationSyncPayload",
       {},
       2,
       0,
       2,
       0,
       5},
      {WAWebProtobufsServerSync::SyncdPatch::descriptor()->file(),
       "waServerSync/WAWebProtobufsServerSync.proto",
       "WAWebProtobufsServerSync",
       {},
       12,
       0,
       14,
       1,
       38},
      {WAWebProtobufSyncAction::SyncActionData::descriptor()->file(),
       "waSyncAction/WAWebProtobufSyncAction.proto",
       "WAWebProtobufSyncAction",
       {"waChatLockSettings/WAWebProtobufsChatLockSettings.proto",
        "waDeviceCapabilities/WAWebProtobufsDeviceCapabilities.proto", "waCommon/WACommon.proto"},
       98,
       4,
       105,
       30,
       385},
      {WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery::descriptor()->file(),
       "waSyncdSnapshotRecovery/WAWebProtobufsSyncdSnapshotRecovery.proto",
       "WAWebProtobufsSyncdSnapshotRecovery",
       {"waSyncAction/WAWebProtobufSyncAction.proto"},
       3,
       0,
       3,
       0,
       8},
      {WAWebProtobufsUserPassword::UserPassword::descriptor()->file(),
       "waUserPassword/WAWebProtobufsUserPassword.proto",
       "WAWebProtobufsUserPassword",
       {},
       1,
       0,
       3,
       2,
       8},
      {WAWebProtobufsChatLockSettings::ChatLockSettings::descriptor()->file(),
       "waChatLockSettings/WAWebProtobufsChatLockSettings.proto",
       "WAWebProtobufsChatLockSettings",
       {"waUserPassword/WAWebProtobufsUserPassword.proto"},
       1,
       0,
       1,
       0,
       2},
      {WAWebProtobufsDeviceCapabilities::DeviceCapabilities::descriptor()->file(),
       "waDeviceCapabilities/WAWebProtobufsDeviceCapabilities.proto",
       "WAWebProtobufsDeviceCapabilities",
       {},
       1,
       0,
       11,
       4,
       30},
  };
}

// Returns void because the ASSERT macros leave the function with a plain return.
void CheckCensus(const std::vector<FileCensus>& files) {
  for (const FileCensus& want : files) {
    // Names the file in each failure message, since all rows share the same expectations below.
    SCOPED_TRACE(want.name);
    const FileDescriptor* f = want.file;
    // A null descriptor would crash the lines below, so this ends the check, including the rows
    // still to come. The EXPECT lines let the remaining comparisons run.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->name(), want.name);
    // Compares pointers: looking the file up by its registered name must lead to the very
    // descriptor that the generated class reports.
    EXPECT_EQ(google::protobuf::DescriptorPool::generated_pool()->FindFileByName(want.name), f);
    EXPECT_EQ(f->package(), want.package);
    // Required fields and closed enums, on which the helpers in protoutil depend, are proto2
    // features.
    EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO2);
    std::vector<std::string> imports;
    imports.reserve(f->dependency_count());
    for (int i = 0; i < f->dependency_count(); ++i) imports.push_back(f->dependency(i)->name());
    // Vector equality covers order as well as content, so reordering the import lines of a schema
    // fails here.
    EXPECT_EQ(imports, want.imports);
    EXPECT_EQ(f->message_type_count(), want.top_messages);
    EXPECT_EQ(f->enum_type_count(), want.top_enums);
    EXPECT_EQ(f->service_count(), 0);
    // Counts extensions declared at file level; ones declared inside a message are not included.
    EXPECT_EQ(f->extension_count(), 0);
    Counts c = CountFile(f);
    EXPECT_EQ(c.messages, want.messages);
    EXPECT_EQ(c.enums, want.enums);
    EXPECT_EQ(c.fields, want.fields);
  }
}

TEST(Census, CoreFiles) { CheckCensus(CoreFiles()); }

// By default protoc derives the JSON name by dropping underscores and capitalising the letter
// after each, so foo_bar would become fooBar and fail, while ID stays ID.
TEST(Census, FieldJSONNamesEqualTheirNames) {
  for (const FileCensus& fc : CoreFiles()) {
    // A work list replaces recursion. It starts with the top-level messages, and each message
    // taken off adds its nested ones, so the whole tree is visited. The order does not matter, as
    // each field is checked on its own.
    std::vector<const Descriptor*> todo;
    todo.reserve(fc.file->message_type_count());
    for (int i = 0; i < fc.file->message_type_count(); ++i) todo.push_back(fc.file->message_type(i));
    while (!todo.empty()) {
      const Descriptor* d = todo.back();
      todo.pop_back();
      for (int i = 0; i < d->nested_type_count(); ++i) todo.push_back(d->nested_type(i));
      for (int i = 0; i < d->field_count(); ++i) {
        // The full name is printed because the bare name could occur in several messages.
        EXPECT_EQ(d->field(i)->json_name(), d->field(i)->name()) << d->field(i)->full_name();
      }
    }
  }
}

}  // namespace
}  // namespace corvimbel::proto
