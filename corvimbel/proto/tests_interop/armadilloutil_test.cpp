// Version-checked decoding of interop sub-protocols.
#include <gtest/gtest.h>

#include "corvimbel/proto/armadilloutil/armadilloutil.h"
#include "corvimbel/proto/protoutil.h"
#include "corvimbel/proto/tests_interop/interop_files.h"

namespace corvimbel::proto::interop_test {
namespace {

namespace au = corvimbel::proto::armadilloutil;

// Tests decoding of payloads that travel inside a versioned envelope. The decoder compares the
// envelope's version with the one expected and parses the bytes only when they match, so a failure
// is either an unsupported version or a wire format error. DecodeFB and DecodeIG apply this to the
// application payload of a transport message, with versions 2 and 3, while the sub-protocols
// inside use version 1. Most tests build an envelope by hand, often with this helper, and then
// check the result or the kind and text of the error.
WACommon::SubProtocol Sub(int32_t version, std::string payload = "") {
  WACommon::SubProtocol s;
  s.set_version(version);
  // An empty payload is left unset rather than set to an empty string, so the default argument
  // gives an envelope with nothing but a version.
  if (!payload.empty()) s.set_payload(payload);
  return s;
}

// A payload that ends inside a field: a length of 5 with one byte behind it.
const std::string kTruncated("\x0a\x05\x01", 3);

// The name is a star, the package with its leading capitals lowered (WAMsgApplication becomes
// waMsgApplication) and the message name. These strings end up in the version errors, so a change
// here changes those texts too.
TEST(ArmadilloUtil, TypeNames) {
  EXPECT_EQ(au::TypeName(WAMsgApplication::MessageApplication::descriptor()), "*waMsgApplication.MessageApplication");
  EXPECT_EQ(au::TypeName(InstamadilloTransportPayload::TransportPayload::descriptor()),
            "*instamadilloTransportPayload.TransportPayload");
  EXPECT_EQ(au::TypeName(WAConsumerApplication::ConsumerApplication::descriptor()),
            "*waConsumerApplication.ConsumerApplication");
  EXPECT_EQ(au::TypeName(WAMultiDevice::MultiDevice::descriptor()), "*waMultiDevice.MultiDevice");
  EXPECT_EQ(au::TypeName(WAArmadilloApplication::Armadillo::descriptor()), "*waArmadilloApplication.Armadillo");
  // Nested messages are joined by underscores, with dots left only between package and type.
  EXPECT_EQ(au::TypeName(WAMsgTransport::MessageTransport_Protocol_Ancillary_BackupDirective::descriptor()),
            "*waMsgTransport.MessageTransport_Protocol_Ancillary_BackupDirective");
}

// A missing envelope counts as version 0 and fails like any other mismatch instead of crashing.
// The error text carries the version found, the type name and the version expected.
TEST(ArmadilloUtil, UnmarshalChecksTheVersionFirst) {
  struct Case {
    std::optional<int32_t> version;  // nullopt: no sub-protocol at all
    int32_t expected;
    const char* error;  // empty: succeeds
  };
  const Case cases[] = {
      {1, 1, ""},
      {std::nullopt, 1, "unsupported subprotocol version 0 in *waConsumerApplication.ConsumerApplication (expected 1)"},
      {-1, 1, "unsupported subprotocol version -1 in *waConsumerApplication.ConsumerApplication (expected 1)"},
      {2, 1, "unsupported subprotocol version 2 in *waConsumerApplication.ConsumerApplication (expected 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    WACommon::SubProtocol sub;
    if (c.version) sub = Sub(*c.version);
    // The row without a version passes a null pointer, not an empty envelope; the envelope that
    // lacks only its version is tested after the loop.
    auto r = au::Unmarshal<WAConsumerApplication::ConsumerApplication>(c.version ? &sub : nullptr, c.expected);
    if (*c.error == '\0') {
      ASSERT_TRUE(r) << r.error().What();
      // A matching version with no payload is a success and gives an empty message.
      EXPECT_EQ(r->ByteSizeLong(), 0u);
      EXPECT_FALSE(r->has_payload());
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), c.error);
    // Callers can recognise the failure by this error value without parsing the text, which varies
    // with version and type.
    EXPECT_TRUE(r.error().Is(au::ErrUnsupportedVersion));
  }

  // A sub-protocol present but without its version field counts as version 0 as well.
  WACommon::SubProtocol unversioned;
  unversioned.set_payload("\x0a\x00");
  auto r = au::Unmarshal<WAMultiDevice::MultiDevice>(&unversioned, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "unsupported subprotocol version 0 in *waMultiDevice.MultiDevice (expected 1)");
}

// This overload writes into a message owned by the caller. The metadata set beforehand is a marker
// that shows whether the target was changed.
TEST(ArmadilloUtil, MismatchLeavesTheTargetUntouched) {
  WAArmadilloApplication::Armadillo target;
  target.mutable_metadata();
  // The length is given explicitly because the literal contains a zero byte, at which a plain C
  // string would end. The two bytes are field 1 with length zero, that is, a payload that is
  // present but empty.
  WACommon::SubProtocol sub = Sub(2, std::string("\x0a\x00", 2));
  auto st = au::Unmarshal(&target, &sub, 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "unsupported subprotocol version 2 in *waArmadilloApplication.Armadillo (expected 1)");
  EXPECT_TRUE(target.has_metadata());
  EXPECT_FALSE(target.has_payload());

  // With the right version the target is replaced by what the payload holds.
  sub.set_version(1);
  // Only the version differs from the failed call, so the version alone held the bytes back. The
  // metadata marker then disappears, which shows that the target is cleared and not merged into.
  ASSERT_TRUE(au::Unmarshal(&target, &sub, 1));
  EXPECT_TRUE(target.has_payload());
  EXPECT_FALSE(target.has_metadata());
}

// The version matches, so the bytes are reached, and their length of 5 with one byte behind it
// cannot be read. The error text must equal the general one exactly, with no prefix about
// sub-protocols.
TEST(ArmadilloUtil, ParseErrorsComeBackUnwrapped) {
  WACommon::SubProtocol sub = Sub(1, kTruncated);
  auto r = au::Unmarshal<WAConsumerApplication::ConsumerApplication>(&sub, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrInvalidWireFormat));
  EXPECT_FALSE(r.error().Is(au::ErrUnsupportedVersion));
  EXPECT_EQ(r.error().What(), ErrInvalidWireFormat.What());
}

TEST(ArmadilloUtil, DecodeFBAndDecodeIG) {
  // A Messenger application message with a consumer sub-protocol, carried at version 2.
  WAMsgApplication::MessageApplication app;
  // The mutable_ calls create each level on the way down and select the consumer member of the
  // oneof.
  auto* consumer = app.mutable_payload()->mutable_subprotocol()->mutable_consumermessage();
  consumer->set_version(1);
  WAMsgTransport::MessageTransport_Payload fb;
  // This 2 belongs to the outer application payload and is separate from the 1 set on the consumer
  // message inside. DecodeFB checks the outer one and hands back the inner one for a later
  // Unmarshal.
  fb.mutable_applicationpayload()->set_version(2);
  fb.mutable_applicationpayload()->set_payload(*Marshal(app));
  fb.set_futureproof(WACommon::PLACEHOLDER);
  auto got = au::DecodeFB(&fb);
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ(got->payload().subprotocol().subProtocol_case(),
            WAMsgApplication::MessageApplication_SubProtocolPayload::kConsumerMessage);
  EXPECT_EQ(got->payload().subprotocol().consumermessage().version(), 1);

  // An Instagram payload carried at version 3.
  InstamadilloTransportPayload::TransportPayload ig_msg;
  ig_msg.mutable_add()->mutable_content()->mutable_text()->set_text("hi");
  WAMsgTransport::MessageTransport_Payload ig;
  ig.mutable_applicationpayload()->set_version(3);
  ig.mutable_applicationpayload()->set_payload(*Marshal(ig_msg));
  auto got_ig = au::DecodeIG(&ig);
  ASSERT_TRUE(got_ig) << got_ig.error().What();
  EXPECT_EQ(got_ig->add().content().text().text(), "hi");

  // Version 2 without bytes is an empty Messenger message.
  WAMsgTransport::MessageTransport_Payload empty;
  empty.mutable_applicationpayload()->set_version(2);
  auto got_empty = au::DecodeFB(&empty);
  ASSERT_TRUE(got_empty);
  EXPECT_EQ(got_empty->ByteSizeLong(), 0u);

  // An Instagram payload without any member decodes fine.
  WAMsgTransport::MessageTransport_Payload bare;
  bare.mutable_applicationpayload()->set_version(3);
  auto got_bare = au::DecodeIG(&bare);
  ASSERT_TRUE(got_bare);
  // The absence of a member is not reported as an error, so callers must handle the NOT_SET case
  // themselves.
  EXPECT_EQ(got_bare->transportPayload_case(),
            InstamadilloTransportPayload::TransportPayload::TRANSPORTPAYLOAD_NOT_SET);
}

// Runs both decoders over the ways they can fail. An absent payload and a payload without an
// application part both read as version 0, and each decoder refuses the version that the other one
// expects.
TEST(ArmadilloUtil, DecodeErrors) {
  WAMsgTransport::MessageTransport_Payload no_app;  // a payload without applicationPayload
  WAMsgTransport::MessageTransport_Payload v2;
  v2.mutable_applicationpayload()->set_version(2);
  WAMsgTransport::MessageTransport_Payload v3;
  v3.mutable_applicationpayload()->set_version(3);
  WAMsgTransport::MessageTransport_Payload bad2;
  bad2.mutable_applicationpayload()->set_version(2);
  bad2.mutable_applicationpayload()->set_payload(kTruncated);
  // The copy keeps the same broken bytes and changes just the version, so that each decoder gets
  // past its version check and fails in the parser.
  WAMsgTransport::MessageTransport_Payload bad3 = bad2;
  bad3.mutable_applicationpayload()->set_version(3);

  struct Case {
    const char* name;
    // The decoders run while the table is being built; each row stores only the error taken from
    // the result.
    base::Error err;
    const char* text;
    bool version;  // wraps ErrUnsupportedVersion
  };
  const Case cases[] = {
      {"FB absent", base::ErrOf(au::DecodeFB(nullptr)),
       "unsupported subprotocol version 0 in *waMsgApplication.MessageApplication (expected 2)", true},
      {"FB no application payload", base::ErrOf(au::DecodeFB(&no_app)),
       "unsupported subprotocol version 0 in *waMsgApplication.MessageApplication (expected 2)", true},
      {"FB version 3", base::ErrOf(au::DecodeFB(&v3)),
       "unsupported subprotocol version 3 in *waMsgApplication.MessageApplication (expected 2)", true},
      {"IG absent", base::ErrOf(au::DecodeIG(nullptr)),
       "unsupported subprotocol version 0 in *instamadilloTransportPayload.TransportPayload (expected 3)", true},
      {"IG version 2", base::ErrOf(au::DecodeIG(&v2)),
       "unsupported subprotocol version 2 in *instamadilloTransportPayload.TransportPayload (expected 3)", true},
      {"FB bad bytes", base::ErrOf(au::DecodeFB(&bad2)), "proto: cannot parse invalid wire-format data", false},
      {"IG bad bytes", base::ErrOf(au::DecodeIG(&bad3)), "proto: cannot parse invalid wire-format data", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An error is true when it holds a failure, the reverse of a result object, which is true on
    // success.
    ASSERT_TRUE(c.err);
    EXPECT_EQ(c.err.What(), c.text);
    EXPECT_EQ(c.err.Is(au::ErrUnsupportedVersion), c.version);
    // The two kinds exclude each other: a version error must not look like bad bytes, nor the
    // other way round.
    EXPECT_EQ(c.err.Is(ErrInvalidWireFormat), !c.version);
  }
}

// The three sub-protocols of a Messenger application message decode at version 1.
TEST(ArmadilloUtil, SubProtocolsOfAnApplicationMessage) {
  WAMultiDevice::MultiDevice md;
  // The single key id sits several levels down, so reading it back shows that the whole chain
  // survives encoding.
  md.mutable_payload()->mutable_applicationdata()->mutable_appstatesynckeyrequest()->add_keyids()->set_keyid("k");
  WAArmadilloApplication::Armadillo arm;
  // The message is left empty on purpose: its presence alone has to survive the trip.
  arm.mutable_payload()->mutable_content()->mutable_ravenmessagemsgr();

  WACommon::SubProtocol md_sub = Sub(1, *Marshal(md));
  // The envelope was built with a literal 1, so this also fails if the constant moves away from 1.
  auto md_back = au::Unmarshal<WAMultiDevice::MultiDevice>(&md_sub, au::kSubProtocolVersion);
  ASSERT_TRUE(md_back);
  EXPECT_EQ(md_back->payload().applicationdata().appstatesynckeyrequest().keyids(0).keyid(), "k");

  WACommon::SubProtocol arm_sub = Sub(1, *Marshal(arm));
  auto arm_back = au::Unmarshal<WAArmadilloApplication::Armadillo>(&arm_sub, au::kSubProtocolVersion);
  ASSERT_TRUE(arm_back);
  EXPECT_TRUE(arm_back->payload().content().has_ravenmessagemsgr());

  // The bytes stay valid and decoded a moment ago, so the refusal can come only from the version.
  arm_sub.set_version(2);
  auto arm_wrong = au::Unmarshal<WAArmadilloApplication::Armadillo>(&arm_sub, au::kSubProtocolVersion);
  ASSERT_FALSE(arm_wrong);
  EXPECT_TRUE(arm_wrong.error().Is(au::ErrUnsupportedVersion));
}

}  // namespace
}  // namespace corvimbel::proto::interop_test
