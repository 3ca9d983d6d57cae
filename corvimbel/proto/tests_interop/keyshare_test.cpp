// The multi-device key records keep the wire form of the end-to-end schema's app-state
// key records, so key shares and requests read the same through either schema.
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include "corvimbel/proto/protoutil.h"
#include "corvimbel/proto/tests_interop/interop_files.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace corvimbel::proto::interop_test {
namespace {

using google::protobuf::Descriptor;
using MD = WAMultiDevice::MultiDevice_ApplicationData;

// Field for field: the same numbers, names, labels, types and packing, down the tree.
void ExpectSameShape(const Descriptor* a, const Descriptor* b) {
  // Traces stack up with the recursion, so a failure deep down prints the path of type pairs
  // leading to it.
  SCOPED_TRACE(a->full_name() + " / " + b->full_name());
  // Field numbers are unique within a message, so equal counts plus finding each of a's numbers in
  // b leave no room for extra fields in b. One pass is enough.
  ASSERT_EQ(a->field_count(), b->field_count());
  for (int i = 0; i < a->field_count(); i++) {
    const auto* fa = a->field(i);
    // Matching by number ignores declaration order, which the wire form does not depend on.
    const auto* fb = b->FindFieldByNumber(fa->number());
    ASSERT_NE(fb, nullptr) << fa->full_name();
    EXPECT_EQ(fa->name(), fb->name());
    EXPECT_EQ(fa->label(), fb->label()) << fa->full_name();
    EXPECT_EQ(fa->type(), fb->type()) << fa->full_name();
    EXPECT_EQ(fa->is_packed(), fb->is_packed()) << fa->full_name();
    // The walk ends only because no record here contains itself; a self-referencing type would
    // recurse forever.
    if (fa->message_type() != nullptr) ExpectSameShape(fa->message_type(), fb->message_type());
  }
}

TEST(InteropKeyShare, SameShapeAsEndToEndRecords) {
  ExpectSameShape(MD::AppStateSyncKeyShareMessage::descriptor(), WAWebProtobufsE2E::AppStateSyncKeyShare::descriptor());
  ExpectSameShape(MD::AppStateSyncKeyRequestMessage::descriptor(),
                  WAWebProtobufsE2E::AppStateSyncKeyRequest::descriptor());
  // They stay separate types under their own names.
  EXPECT_EQ(MD::AppStateSyncKeyShareMessage::descriptor()->full_name(),
            "WAMultiDevice.MultiDevice.ApplicationData.AppStateSyncKeyShareMessage");
}

TEST(InteropKeyShare, BytesParseBothWays) {
  MD::AppStateSyncKeyShareMessage share;
  for (int i = 0; i < 2; i++) {
    auto* key = share.add_keys();
    // The explicit length keeps the leading zero byte, which would otherwise end the string at
    // once. The cast matters because 'a' + i is an int. The ids become 00 01 61 and 00 01 62.
    key->mutable_keyid()->set_keyid(std::string("\x00\x01", 2) + char('a' + i));
    auto* data = key->mutable_keydata();
    data->set_keydata("secret-" + std::to_string(i));
    data->set_timestamp(i == 0 ? 1700000000000 : -5);
    auto* fp = data->mutable_fingerprint();
    // Above 2147483647, so reading the field as a signed 32-bit number would show up as a
    // different value.
    fp->set_rawid(4000000000u);
    fp->set_currentindex(7);
    fp->add_deviceindexes(1);
    fp->add_deviceindexes(300);
  }
  auto bytes = Marshal(share);
  ASSERT_TRUE(bytes);

  auto e2e = Parse<WAWebProtobufsE2E::AppStateSyncKeyShare>(*bytes);
  ASSERT_TRUE(e2e);
  ASSERT_EQ(e2e->keys_size(), 2);
  // The literal is split because b is a hex digit and would otherwise be taken into the \x01
  // escape.
  EXPECT_EQ(e2e->keys(1).keyid().keyid(), std::string("\x00\x01"
                                                      "b",
                                                      3));
  EXPECT_EQ(e2e->keys(0).keydata().keydata(), "secret-0");
  EXPECT_EQ(e2e->keys(0).keydata().timestamp(), 1700000000000);
  EXPECT_EQ(e2e->keys(1).keydata().timestamp(), -5);
  EXPECT_EQ(e2e->keys(1).keydata().fingerprint().rawid(), 4000000000u);
  EXPECT_EQ(e2e->keys(1).keydata().fingerprint().currentindex(), 7u);
  ASSERT_EQ(e2e->keys(1).keydata().fingerprint().deviceindexes_size(), 2);
  EXPECT_EQ(e2e->keys(1).keydata().fingerprint().deviceindexes(1), 300u);
  // This looks at the share's own level only; fields unknown to nested records would not appear in
  // this set.
  EXPECT_TRUE(e2e->GetReflection()->GetUnknownFields(*e2e).empty());

  // The reverse: the end-to-end share's bytes are the multi-device share again.
  auto e2e_bytes = Marshal(*e2e);
  ASSERT_TRUE(e2e_bytes);
  // Equal bytes need the same field order and the same packing of deviceindexes, not just equal
  // values.
  EXPECT_EQ(*e2e_bytes, *bytes);
  auto back = Parse<MD::AppStateSyncKeyShareMessage>(*e2e_bytes);
  ASSERT_TRUE(back);
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*back, share));

  // Requests likewise.
  WAWebProtobufsE2E::AppStateSyncKeyRequest request;
  request.add_keyids()->set_keyid("k1");
  // An id set to the empty string must still arrive as present, which has_keyid checks below.
  request.add_keyids()->set_keyid("");
  auto req_bytes = Marshal(request);
  ASSERT_TRUE(req_bytes);
  auto md_request = Parse<MD::AppStateSyncKeyRequestMessage>(*req_bytes);
  ASSERT_TRUE(md_request);
  ASSERT_EQ(md_request->keyids_size(), 2);
  EXPECT_EQ(md_request->keyids(0).keyid(), "k1");
  EXPECT_TRUE(md_request->keyids(1).has_keyid());
  EXPECT_EQ(*Marshal(*md_request), *req_bytes);
}

}  // namespace
}  // namespace corvimbel::proto::interop_test
