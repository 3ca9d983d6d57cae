// The shared helpers, checked on a small schema built at run time so the cases do not
// depend on any WhatsApp file: closed enums, required fields at depth, deep nesting.
#include <zlib.h>

#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <gtest/gtest.h>

#include "corvimbel/proto/protoutil.h"
#include "waCommon/WACommon.pb.h"

namespace corvimbel::proto {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::DynamicMessageFactory;
using google::protobuf::FileDescriptorProto;

// message Node { required Kind kind = 1; optional Node child = 2; repeated Kind kinds = 3;
//                required int32 n = 4; }  enum Kind { FIRST = 5; SECOND = 6; }
class Schema {
 public:
  // Describes the file by hand in a FileDescriptorProto, then lets the pool turn it into live
  // descriptors. Node contains itself through child, which lets the tests nest it to any depth
  // without further types.
  Schema() {
    FileDescriptorProto f;
    f.set_name("t/node.proto");
    f.set_package("t");
    // Both required fields and closed enums are proto2 features; under proto3 the schema would not
    // build and unlisted numbers would be stored like listed ones.
    f.set_syntax("proto2");
    auto* e = f.add_enum_type();
    e->set_name("Kind");
    auto* v = e->add_value();
    v->set_name("FIRST");
    // Numbering starts at 5, so the default of an unset Kind (its first listed value) can be told
    // apart from a plain 0.
    v->set_number(5);
    v = e->add_value();
    v->set_name("SECOND");
    v->set_number(6);
    auto* m = f.add_message_type();
    m->set_name("Node");
    auto add = [&](const char* name, int num, google::protobuf::FieldDescriptorProto::Label label,
                   google::protobuf::FieldDescriptorProto::Type type, const char* type_name) {
      auto* fd = m->add_field();
      fd->set_name(name);
      fd->set_number(num);
      fd->set_label(label);
      fd->set_type(type);
      // Enum and message fields need the name of their type, and the leading dot makes it fully
      // qualified. The int32 field passes null and is left without one.
      if (type_name) fd->set_type_name(type_name);
    };
    using FDP = google::protobuf::FieldDescriptorProto;
    add("kind", 1, FDP::LABEL_REQUIRED, FDP::TYPE_ENUM, ".t.Kind");
    add("child", 2, FDP::LABEL_OPTIONAL, FDP::TYPE_MESSAGE, ".t.Node");
    add("kinds", 3, FDP::LABEL_REPEATED, FDP::TYPE_ENUM, ".t.Kind");
    add("n", 4, FDP::LABEL_REQUIRED, FDP::TYPE_INT32, nullptr);
    file_ = pool_.BuildFile(f);
    node_ = file_->FindMessageTypeByName("Node");
  }
  // The new message depends on the factory and the pool, so it must be destroyed before the
  // Schema. The tests declare the Schema first, which makes it the last to go.
  std::unique_ptr<Message> New() { return std::unique_ptr<Message>(factory_.GetPrototype(node_)->New()); }
  const google::protobuf::Descriptor* node() const { return node_; }

 private:
  // The pool is declared before the factory so that it is destroyed after it: the factory's
  // message types refer to descriptors the pool owns.
  DescriptorPool pool_;
  DynamicMessageFactory factory_;
  const FileDescriptor* file_ = nullptr;
  const google::protobuf::Descriptor* node_ = nullptr;
};

// Takes ints because values such as 0xff would be a narrowing error in a braced list of signed
// char. Appending one at a time also keeps embedded zero bytes, which a C string would cut off.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(ProtoUtil, UnlistedEnumNumbersAreReadAndWrittenBack) {
  Schema s;
  auto m = s.New();
  const auto* kind = s.node()->FindFieldByName("kind");
  const auto* kinds = s.node()->FindFieldByName("kinds");
  // kind=9 (unlisted), kinds packed [5, 42, 6], n=0.
  std::string wire = Bytes({0x08, 0x09, 0x1a, 0x03, 0x05, 0x2a, 0x06, 0x20, 0x00});
  // The tags are 08 for kind, 1a for the packed kinds with length 3, and 20 for n. The required
  // check has to look beyond the parsed fields, since 9 is not a listed Kind.
  ASSERT_TRUE(Unmarshal(wire, m.get())) << "an unlisted number satisfies a required enum";
  EXPECT_FALSE(m->GetReflection()->HasField(*m, kind)) << "the run time keeps it aside";
  EXPECT_TRUE(HasEnum(*m, kind));
  EXPECT_EQ(EnumNumber(*m, kind), 9);
  EXPECT_EQ(EnumNumber(*m, "kind"), 9);
  // On the wire the order was 5, 42, 6. The run time separates the unlisted number from the list,
  // so the listed values come first and 42 follows: the original position is lost.
  EXPECT_THAT(RepeatedEnumNumbers(*m, kinds), testing::ElementsAre(5, 6, 42));
  auto out = Marshal(*m);
  ASSERT_TRUE(out);
  auto again = s.New();
  // The second parse compares values, not bytes, because the unlisted entries may move when
  // written.
  ASSERT_TRUE(Unmarshal(*out, again.get()));
  EXPECT_EQ(EnumNumber(*again, kind), 9);
  EXPECT_THAT(RepeatedEnumNumbers(*again, kinds), testing::ElementsAre(5, 6, 42));

  // Unset reads as the first listed value, not 0.
  auto empty = s.New();
  EXPECT_FALSE(HasEnum(*empty, kind));
  EXPECT_EQ(EnumNumber(*empty, kind), 5);
  // Looking up a field name the type does not have gives 0, so a misspelt name looks like a real
  // zero and raises no error.
  EXPECT_EQ(EnumNumber(*empty, "no_such_field"), 0);
}

TEST(ProtoUtil, MissingRequiredFieldIsNamedAtAnyDepth) {
  Schema s;
  struct Case {
    const char* what;
    std::string wire;
    std::string missing;  // empty: parses
  };
  // In the last case the grandchild is 20 01 08 63: n comes before kind 99, which is unlisted and
  // therefore written with the unknown fields at the end. That layout is what lets the output
  // match the input byte for byte.
  const Case cases[] = {
      {"all set", Bytes({0x08, 0x05, 0x20, 0x01}), ""},
      {"top-level enum missing", Bytes({0x20, 0x01}), "t.Node.kind"},
      {"top-level int missing", Bytes({0x08, 0x06}), "t.Node.n"},
      {"child lacks n", Bytes({0x08, 0x05, 0x20, 0x01, 0x12, 0x02, 0x08, 0x05}), "t.Node.n"},
      {"grandchild lacks kind",
       Bytes({0x08, 0x05, 0x20, 0x01, 0x12, 0x08, 0x08, 0x05, 0x20, 0x01, 0x12, 0x02, 0x20, 0x01}), "t.Node.kind"},
      {"grandchild unlisted kind",
       Bytes({0x08, 0x05, 0x12, 0x0a, 0x08, 0x05, 0x12, 0x04, 0x20, 0x01, 0x08, 0x63, 0x20, 0x01, 0x20, 0x01}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = s.New();
    auto st = Unmarshal(c.wire, m.get());
    if (c.missing.empty()) {
      ASSERT_TRUE(st) << st.error().What();
      auto out = Marshal(*m);
      ASSERT_TRUE(out);
      EXPECT_EQ(*out, c.wire);
      continue;
    }
    ASSERT_FALSE(st);
    // The name is the declaring type plus the field, not a path: a missing n in a child reads
    // t.Node.n, just as at the top level.
    EXPECT_EQ(st.error().What(), "proto: required field " + c.missing + " not set");
    ASSERT_NE(st.error().As<RequiredNotSet>(), nullptr);
    EXPECT_EQ(st.error().As<RequiredNotSet>()->field, c.missing);
    EXPECT_EQ(m->ByteSizeLong(), 0u) << "a failed parse leaves the message cleared";
    // The same tree built in memory refuses to serialise.
    auto built = s.New();
    // The partial parse skips the required check, which makes it possible to hold the incomplete
    // tree that Marshal then has to refuse.
    ASSERT_TRUE(built->ParsePartialFromString(c.wire));
    auto out = Marshal(*built);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().What(), "proto: required field " + c.missing + " not set");
  }
}

TEST(ProtoUtil, MalformedAndTooDeepInputFailsCleanly) {
  Schema s;
  auto m = s.New();
  // In turn: a tag with no value, a length of 5 with one byte behind it, wire type 7 (0x0f is 1 *
  // 8 + 7), which does not exist, and a varint whose last byte still announces another.
  for (const std::string& bad : {Bytes({0x08}), Bytes({0x12, 0x05, 0x08}), Bytes({0x0f}), Bytes({0x08, 0xff, 0xff})}) {
    auto st = Unmarshal(bad, m.get());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrInvalidWireFormat));
    EXPECT_EQ(st.error().What(), "proto: cannot parse invalid wire-format data");
  }
  // Build children nested `depth` deep, innermost first; each level sets kind and n.
  auto nest = [](int depth) {
    std::string w = Bytes({0x08, 0x05, 0x20, 0x01});
    for (int i = 0; i < depth; ++i) {
      std::string outer = Bytes({0x08, 0x05, 0x20, 0x01, 0x12});
      size_t len = w.size();
      // The length prefix is itself a varint, seven bits per byte. The core is 4 bytes and a layer
      // adds 6 at first, so after 21 layers there are 130 bytes and the next prefix becomes 82 01.
      while (len >= 0x80) {
        outer.push_back(static_cast<char>((len & 0x7f) | 0x80));
        len >>= 7;
      }
      outer.push_back(static_cast<char>(len));
      w.insert(0, outer);
    }
    return w;
  };
  EXPECT_TRUE(Unmarshal(nest(50), m.get()));
  // Well-formed bytes can still be refused: protobuf's default nesting limit is 100, between the
  // two depths tried, and the failure is reported as the same error as malformed data.
  auto st = Unmarshal(nest(200), m.get());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrInvalidWireFormat));
}

TEST(ProtoUtil, EnumNamesAndJSON) {
  const auto* fpb = WACommon::FutureProofBehavior_descriptor();
  EXPECT_EQ(EnumName(fpb, 2), "IGNORE");
  EXPECT_EQ(EnumName(fpb, 7), "7");
  EXPECT_EQ(EnumName(fpb, -3), "-3");
  struct Case {
    const char* json;
    int want;
    bool ok;
  };
  // Quoted text is looked up as a name and must be listed, while a bare integer is accepted listed
  // or not, with spaces around it allowed. Fractions, empty input and unquoted names are refused.
  for (const Case& c :
       {Case{"\"NO_PLACEHOLDER\"", 1, true}, Case{" 2 ", 2, true}, Case{"7", 7, true}, Case{"-1", -1, true},
        Case{"\"NOPE\"", 0, false}, Case{"1.5", 0, false}, Case{"", 0, false}, Case{"NO_PLACEHOLDER", 0, false}}) {
    SCOPED_TRACE(c.json);
    auto r = EnumFromJSON(fpb, c.json);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.want);
    }
  }
}

// A path is a chain of zero-based positions from the file inwards: {1, 0} is the first enum inside
// the second top-level message.
TEST(ProtoUtil, LegacyIndexPathsAndCompressedDescriptor) {
  EXPECT_THAT(IndexPath(WACommon::Command::descriptor()), testing::ElementsAre(1));
  EXPECT_THAT(IndexPath(WACommon::FutureProofBehavior_descriptor()), testing::ElementsAre(0));
  EXPECT_THAT(IndexPath(WACommon::Command_CommandType_descriptor()), testing::ElementsAre(1, 0));
  EXPECT_THAT(IndexPath(WACommon::Mention_MentionType_descriptor()), testing::ElementsAre(2, 0));
  EXPECT_THAT(IndexPath(WACommon::LimitSharing_Trigger_descriptor()), testing::ElementsAre(5, 0));

  const FileDescriptor* f = WACommon::MessageKey::descriptor()->file();
  const std::string& gz = GzippedFileDescriptor(f);
  EXPECT_EQ(&gz, &GzippedFileDescriptor(f)) << "made once";
  // Made once even when several threads ask at the same time.
  const FileDescriptor* other = WACommon::Command::descriptor()->file();
  std::vector<const std::string*> seen(8);
  {
    // Each thread writes its own slot, with i captured by value because the loop moves on. The
    // jthreads join when this block closes, so all slots are filled before they are read below.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &GzippedFileDescriptor(other); });
  }
  // Command and MessageKey live in the same file, so these threads must be handed the very string
  // obtained earlier.
  for (const std::string* p : seen) EXPECT_EQ(p, &gz);
  // Inflate and compare with the file's own descriptor.
  std::string raw(1 << 16, '\0');
  z_stream zs{};
  // Window bits of 15 plus 16 tell zlib to expect a gzip wrapper; plain 15 would accept only a
  // zlib header.
  ASSERT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  zs.next_out = reinterpret_cast<Bytef*>(raw.data());
  zs.avail_out = static_cast<uInt>(raw.size());
  // Z_FINISH reports the end of the stream only if the whole output fits the buffer, so a
  // descriptor beyond 65536 bytes would fail here and need a larger one.
  ASSERT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  raw.resize(zs.total_out);
  inflateEnd(&zs);
  google::protobuf::FileDescriptorProto fdp;
  ASSERT_TRUE(fdp.ParseFromString(raw));
  EXPECT_EQ(fdp.name(), "waCommon/WACommon.proto");
  EXPECT_EQ(fdp.package(), "WACommon");
}

}  // namespace
}  // namespace corvimbel::proto
