// Wire form of the interop schemas: golden encodings, oneofs whose last member wins,
// both forms of repeated scalars, and fields the schemas do not name.
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include "corvimbel/proto/protoutil.h"
#include "corvimbel/proto/tests_interop/interop_files.h"

namespace corvimbel::proto::interop_test {
namespace {

// Checks generated message types against byte strings written as hex. The table tests hold a full
// type name with hex and, where contents matter, text format; the loop under each table builds a
// message by name, runs it through Marshal, Unmarshal or both, and compares. Hex and Unhex convert
// between the readable tables and raw bytes. Other tests use generated classes directly, to read
// presence, enum defaults and oneof cases, or to feed in computed byte strings. The tests share no
// mutable state of their own, so their order does not matter.
std::string Hex(std::string_view b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Reading bytes as unsigned keeps the shifted index within 0 to 15: 0xff gives 15, where a
  // signed char would give -1 and index before the digits.
  for (unsigned char c : b) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Expects an even count of hex digits with no separators: "3809" gives the bytes 0x38 and 0x09. A
// lone last digit is dropped, and characters are not validated.
std::string Unhex(std::string_view h) {
  std::string out;
  // Digits sort below letters in ASCII, so one comparison separates them. Or-ing 0x20 folds upper
  // case to lower, so 'B' and 'b' both give 11.
  auto val = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(val(h[i]) * 16 + val(h[i + 1])));
  return out;
}

const char* const kMT = "WAMsgTransport.MessageTransport";
const char* const kMA = "WAMsgApplication.MessageApplication";
const char* const kFP =
    "WAMultiDevice.MultiDevice.ApplicationData.AppStateSyncKey.AppStateSyncKeyData.AppStateSyncKeyFingerprint";
const char* const kTP = "InstamadilloTransportPayload.TransportPayload";
const char* const kXMA = "WAArmadilloXMA.ExtendedContentMessage";
const char* const kCA = "WAConsumerApplication.ConsumerApplication";
// These last three are package names rather than message names, so they name a type only once N
// has appended a message to them.
const char* const kMedia = "InstamadilloCoreTypeMedia";
const char* const kRef = "InstamadilloXmaContentRef";
const char* const kSup = "InstamadilloSupplementMessage";

// The rest must bring its own leading dot: N(kMT, ".Payload") is
// "WAMsgTransport.MessageTransport.Payload". Converting the prefix first is needed because two
// char pointers cannot be added.
std::string N(const char* prefix, const char* rest) { return std::string(prefix) + rest; }

// One row of Goldens. The hex is compared as a string with what Hex returns, so it must be lower
// case and follow the serialiser's field order and packing. Empty text with empty hex states that
// a message with nothing set takes no bytes.
struct Golden {
  std::string type;
  std::string text;  // the message in the text format
  std::string hex;   // its serialised form
};

// Every example encoding: serialising the message gives exactly these bytes, and the
// bytes parse back to the same message.
TEST(InteropWire, Goldens) {
  // A tag is the field number times 8 plus the wire type. In the first row, 0a is field 1,
  // length-delimited, holding the two bytes 10 02 (field 2 = 2); 18 00 is field 3 = 0, written
  // despite being zero because it was set. Varints put the low seven bits first: e8 07 is 104 + 7
  // * 128 = 1000. Fixed-width values are little-endian, so the float 0.5 (0x3f000000) appears as
  // 0000003f.
  const Golden cases[] = {
      // Transport envelope.
      {N(kMT, ".Payload"), "applicationPayload { version: 2 } futureProof: PLACEHOLDER", "0a0210021800"},
      {kMT, R"(protocol { integral { padding: "\003\003\003" } })", "12070a050a03030303"},
      {N(kMT, ".Protocol.Ancillary.ICDCParticipantDevices.ICDCIdentityListDescription"),
       "unknownDeviceIDs: 1 unknownDeviceIDs: 2", "20012002"},
      {"WAMsgTransport.DeviceListMetadata", "recipientTimestamp: 1", "4801"},
      {N(kMT, ".Protocol.Integral"), R"(DSM { destinationJID: "1@s" })",
       "1205"
       "0a03314073"},
      // Application envelope.
      {kMA, "payload { subProtocol { consumerMessage { version: 1 } } }", "0a06220412021001"},
      {N(kMA, ".SubProtocolPayload"), "futureProof: IGNORE", "0802"},
      {N(kMA, ".EphemeralSetting"), "ephemeralityType: SEEN_ONCE", "2801"},
      {N(kMA, ".Metadata"), "threadType: VANISH_MODE", "5801"},
      {N(kMA, ".Metadata"), R"(ephemeralSharedSecret: "" frankingVersion: -1)",
       "1a00"
       "48ffffffffffffffffff01"},
      // Multi-device payload.
      {kFP, "deviceIndexes: [1, 2, 3]", "1a03010203"},
      {kFP, "deviceIndexes: 300", "1a02ac02"},
      {"WAMultiDevice.MultiDevice.ApplicationData.AppStateSyncKey.AppStateSyncKeyData", "timestamp: 1", "1801"},
      {"WAMultiDevice.MultiDevice", "payload {}", "0a00"},
      // Instagram transport payload.
      {kTP, "payloadCreator: PAYLOAD_CREATOR_WWW", "3803"},
      {kTP, "franking { frankingVersion: 1 }", "22021001"},
      {kTP, "openEb: true", "2801"},
      {kTP, "", ""},
      // Extended content: two-byte tags, ten-byte negative int64, enum without 0.
      {kXMA, "targetType: FB_FEED_SHARE", "10e807"},
      {kXMA, "ctas { buttonType: OPEN_NATIVE }", "3a02080b"},
      {kXMA, "xmaDataclassType: SIGNED_CLIENT", "d80102"},
      {kXMA, R"(featureSharedSessionID: "a")", "ea010161"},
      {kXMA, "overlayIconGlyph: WARNING_SCREENS", "800109"},
      {kXMA, "targetExpiringAtSec: -1", "28ffffffffffffffffff01"},
      {kXMA, "xmaLayoutType: SINGLE", "3000"},
      {N(kXMA, ".CTA"), "", ""},
      // Consumer application: fixed32 colours, empty oneof members.
      {kCA, "", ""},
      {N(kCA, ".Payload"), "signal {}", "1a00"},
      {N(kCA, ".StatusTextMesage"), "textArgb: 0xff000001 backgroundArgb: 2",
       "35010000ff"
       "3d02000000"},
      {N(kCA, ".AudioMessage"), "PTT: true", "1001"},
      {N(kCA, ".ApplicationData"), R"(revoke { key { fromMe: true } })",
       "0a04"
       "0a021001"},
      // Media transport: packed and unpacked repeated scalars, full 64-bit widths.
      {"WAMediaTransport.ImageTransport.Ancillary", "memoriesConceptScores: [0.5, 1.0]", "3a080000003f0000803f"},
      {"WAMediaTransport.ImageTransport.Ancillary", "scanLengths: [1, 2]", "20012002"},
      {"WAMediaTransport.ImageTransport.Ancillary", "memoriesConceptIDs: [1, 300]",
       "4203"
       "01ac02"},
      {"WAMediaTransport.WAMediaTransport.Ancillary.Thumbnail.DownloadableThumbnail", "thumbnailScanLengths: [7, 8]",
       "40074008"},
      {"WAMediaTransport.WAMediaTransport.Ancillary", "fileLength: 4294967296", "088080808010"},
      {"WAMediaTransport.WAMediaTransport.Integral", "mediaKeyTimestamp: -2", "28feffffffffffffffff01"},
      {"WAMediaTransport.ImageTransport", "", ""},
      // Armadillo application: present-but-empty members, field 101.
      {"WAArmadilloApplication.Armadillo", "metadata {}", "1200"},
      {"WAArmadilloApplication.Armadillo.ApplicationData.MetadataSyncAction.SyncMessageAction", "messageDelete {}",
       "aa0600"},
      {"WAArmadilloApplication.Armadillo.Content", "ravenMessageMsgr { ephemeralType: KEEP_IN_CHAT }", "72020802"},
      {"WAArmadilloApplication.Armadillo.Content", "ravenMessage { ephemeralType: KEEP_IN_CHAT }", "2a020802"},
      {"WAArmadilloApplication.Armadillo", "", ""},
      // Instagram add and delete.
      {"InstamadilloAddMessage.AddMessagePayload", "", ""},
      {"InstamadilloAddMessage.AddMessageContent", "like {}", "1200"},
      {"InstamadilloDeleteMessage.DeleteMessagePayload", R"(messageOtid: "")", "0a00"},
      {"InstamadilloDeleteMessage.DeleteMessagePayload", "", ""},
      // Instagram core content.
      {"InstamadilloCoreTypeActionLog.ActionLog", "actionLogReaction {}", "0a00"},
      {"InstamadilloCoreTypeActionLog.ActionLog", "", ""},
      {"InstamadilloCoreTypeAdminMessage.DeviceAdminMessage", "deviceAdminMessageType: DEVICE_ADMIN_MESSAGE_TYPE_NONE",
       "0800"},
      {"InstamadilloCoreTypeText.Text", R"(text: "hi")", "0a026869"},
      {"InstamadilloCoreTypeLink.ImageUrl", "width: 640 height: 480",
       "108005"
       "18e003"},
      // Instagram media.
      {N(kMedia, ".StaticPhoto"), "scanLengths: [1, 2, 300]",
       "220401"
       "02ac02"},
      {N(kMedia, ".Voice"), "waveforms: [0.5, 1.0]", "1a080000003f0000803f"},
      {N(kMedia, ".VideoExtraMetadata"), "uploadMosClientScore: 0.75", "0d0000403f"},
      {N(kMedia, ".Media"), "", ""},
      {N(kMedia, ".CommonMediaTransport"), "fileLength: -1", "40ffffffffffffffffff01"},
      {N(kMedia, ".Raven"), "viewMode: RAVEN_VIEW_MODEL_ONCE", "0801"},
      // Instagram XMA reference.
      {N(kRef, ".ReceiverFetchXmaFetchParams"), "mediaNoteFetchParams {}", "5200"},
      {N(kRef, ".ReceiverFetchXmaFetchParams"), "socialContextFetchParams {}", "5a00"},
      {N(kRef, ".XmaContentRef"), "contentType: RECEIVER_FETCH_CONTENT_TYPE_STORY_HIGHLIGHT", "100b"},
      {N(kRef, ".XmaContentRef"),
       "contentType: RECEIVER_FETCH_CONTENT_TYPE_STORY_HIGHLIGHT fetchParams { noteFetchParams {} }",
       "100b"
       "3202"
       "0a00"},
      // Instagram supplement.
      {N(kSup, ".EditText"), "editCount: 2", "1002"},
      {N(kSup, ".OriginalTransportPayload"), R"(originalTransportPayload: "\000\377")", "0a0200ff"},
      {N(kSup, ".MediaInterventions"), "interventionType: NUDE", "1002"},
      {N(kSup, ".SupplementMessagePayload"), R"(targetMessageWaServerTimeSec: "42")", "22023432"},
      {N(kSup, ".SupplementMessagePayload"), R"(targetMessageOtid: "x")", "0a0178"},
  };
  for (const Golden& c : cases) {
    SCOPED_TRACE(c.type + " {" + c.text + "}");
    auto m = FromText(c.type, c.text);
    // Null means an unknown type name or text that does not parse. The assertion leaves the whole
    // test, so later rows do not run.
    ASSERT_NE(m, nullptr);
    auto bytes = Marshal(*m);
    ASSERT_TRUE(bytes) << bytes.error().What();
    EXPECT_EQ(Hex(*bytes), c.hex);
    auto back = NewMessage(c.type);
    // Parsing the table's hex instead of the bytes just produced keeps the two directions
    // independent: a serialiser mismatch above cannot hide or cause a parse failure here.
    ASSERT_TRUE(Unmarshal(Unhex(c.hex), back.get()));
    // Equals tells a field set to its default from an unset one, so "metadata {}" coming back
    // without its metadata would fail here.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*back, *m)) << Text(*back);
  }
}

struct ParseCase {
  std::string type;
  std::string hex;   // bytes as a peer may send them
  std::string text;  // what they parse to
};

// Bytes that serialise differently from how they arrive: a oneof keeps only the member
// read last, and repeated scalars accept both the packed and the unpacked form.
TEST(InteropWire, ParsesPeerForms) {
  // In the first row 0a is field 1 and 22 is field 4, both empty members of one oneof, so reading
  // the second clears the first. The ViewOnceMessage row sends field 2 before field 1 and keeps
  // field 1: arrival order decides, not the number. For repeated scalars, 18 01 18 02 is field 3
  // sent once per value, although Goldens shows the same field written packed under tag 1a.
  const ParseCase cases[] = {
      {N(kMA, ".Payload"),
       "0a00"
       "2200",
       "subProtocol {}"},
      {N(kMA, ".Metadata"),
       "0a00"
       "1a0101",
       R"(ephemeralSharedSecret: "\001")"},
      {kFP,
       "1801"
       "1802",
       "deviceIndexes: [1, 2]"},
      {"WAMultiDevice.MultiDevice.ApplicationData",
       "0a00"
       "1200",
       "appStateSyncKeyRequest {}"},
      {"WAMultiDevice.MultiDevice.Payload",
       "0a00"
       "1200",
       "signal {}"},
      {kTP,
       "0a00"
       "1200",
       "delete {}"},
      {N(kCA, ".Content"),
       "0a00"
       "1200",
       "imageMessage {}"},
      {N(kCA, ".ViewOnceMessage"),
       "1200"
       "0a00",
       "imageMessage {}"},
      {"WAMediaTransport.ImageTransport.Ancillary",
       "3d0000003f"
       "3d0000803f",
       "memoriesConceptScores: [0.5, 1.0]"},
      {"WAMediaTransport.ImageTransport.Ancillary",
       "2203"
       "01ac02",
       "scanLengths: [1, 300]"},
      {"WAMediaTransport.ContactTransport.Integral",
       "0a0176"
       "1200",
       "downloadableVcard {}"},
      {"WAMediaTransport.ContactTransport.Integral",
       "1200"
       "0a0176",
       R"(vcard: "v")"},
      {"WAArmadilloApplication.Armadillo.Content",
       "2a00"
       "7200",
       "ravenMessageMsgr {}"},
      {"WAArmadilloApplication.Armadillo.ApplicationData.MetadataSyncAction",
       "aa0600"
       "b20600",
       "messageAction {}"},
      {"InstamadilloAddMessage.AddMessageContent",
       "0a00"
       "1200",
       "like {}"},
      {N(kMedia, ".StaticPhoto"),
       "2001"
       "2002"
       "20ac02",
       "scanLengths: [1, 2, 300]"},
      {N(kMedia, ".Voice"), "1d0000003f", "waveforms: 0.5"},
      {N(kMedia, ".Media"),
       "1200"
       "1a00",
       "video {}"},
      {N(kRef, ".ReceiverFetchXmaFetchParams"),
       "0a00"
       "1200",
       "storyFetchParams {}"},
      {N(kSup, ".SupplementMessageContent"),
       "0a00"
       "1a00",
       "editText {}"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.type + " " + c.hex);
    auto m = NewMessage(c.type);
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(Unmarshal(Unhex(c.hex), m.get()));
    auto want = FromText(c.type, c.text);
    ASSERT_NE(want, nullptr);
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*m, *want)) << Text(*m);
  }
}

// Field numbers a schema does not name, and enum numbers an enum does not list, are
// kept and written back byte for byte, at any depth.
TEST(InteropWire, UnknownFieldsSurvive) {
  // Unknown fields are written after the known ones of the same message, so a row mixing both must
  // list the known ones first, as 0a0161 then 3a0162 does. The two-byte tag f8 07 is 120 + 7 * 128
  // = 1016, which is field 127 as a varint. The last row covers the fixed widths: 0d takes four
  // bytes and 11 takes eight.
  const std::pair<std::string, std::string> cases[] = {
      {N(kCA, ".Content"), "7a00"},  // field 15, not used by Content
      {N(kCA, ".StatusTextMesage"),
       "120178"
       "1805"
       "2a00"},                                               // fields 2 to 5 are not used
      {N(kCA, ".Metadata"), "0800"},                          // specialTextSize 0 is not listed
      {N(kCA, ".StatusTextMesage"), "4006"},                  // font 6 is not listed
      {"WAMediaTransport.ImageTransport.Ancillary", "3003"},  // hdType 3 is not listed
      {"InstamadilloCoreTypeText.Text",
       "0a0161"
       "3a0162"},  // field 7 after a known field
      {N(kRef, ".XmaContentRef"), "4a0178"},
      {kTP, "3809"},     // payloadCreator 9
      {kXMA, "10f407"},  // targetType 1012
      {"WAMultiDevice.MultiDevice.Metadata", "0801"},
      {kMA,
       "0a02"
       "4801"},  // unknown inside payload
      {kMT,
       "0a00"
       "1a03"
       "010203"
       "f80701"},  // length-delimited and two-byte tags
      {"WAArmadilloApplication.Armadillo.Content",
       "1200"
       "4a00"
       "6200"},  // fields 2, 9, 12 are not used
      {N(kSup, ".ContentView"),
       "0801"
       "3d01000000"},  // fixed32 field 7
      {"InstamadilloAddMessage.Like",
       "0d01020304"
       "110102030405060708"},
  };
  for (const auto& [type, hex] : cases) {
    SCOPED_TRACE(::testing::Message() << type << " " << hex);
    auto m = NewMessage(type);
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(Unmarshal(Unhex(hex), m.get()));
    auto again = Marshal(*m);
    ASSERT_TRUE(again);
    EXPECT_EQ(Hex(*again), hex);
  }
}

// Unset enums read as the enum's first listed value (not always 0) and stay unset;
// unlisted numbers keep their number and are named by it.
TEST(InteropWire, EnumDefaultsAndUnlistedNumbers) {
  WAArmadilloXMA::ExtendedContentMessage_CTA cta;
  EXPECT_FALSE(cta.has_buttontype());
  EXPECT_EQ(cta.buttontype(), WAArmadilloXMA::ExtendedContentMessage::OPEN_NATIVE);
  // Reading the default above set nothing. Presence decides what is written, so even a default of
  // 11 (0b in Goldens) leaves the output empty.
  EXPECT_EQ(Hex(*Marshal(cta)), "");

  WAArmadilloXMA::ExtendedContentMessage xma;
  EXPECT_EQ(xma.xmalayouttype(), WAArmadilloXMA::ExtendedContentMessage::SINGLE);
  EXPECT_FALSE(xma.has_xmalayouttype());

  WAConsumerApplication::ConsumerApplication_Metadata meta;
  // SMALL cannot be 0 here, since UnknownFieldsSurvive relies on 0 being unlisted for this same
  // field.
  EXPECT_EQ(meta.specialtextsize(), WAConsumerApplication::ConsumerApplication_Metadata::SMALL);
  EXPECT_EQ(InstamadilloAddMessage::Placeholder().placeholdertype(),
            InstamadilloAddMessage::Placeholder::PLACEHOLDER_TYPE_NONE);
  EXPECT_EQ(WAArmadilloApplication::Armadillo_Content_CommonSticker().stickertype(),
            WAArmadilloApplication::Armadillo_Content_CommonSticker::SMALL_LIKE);

  EXPECT_EQ(EnumName(InstamadilloTransportPayload::PayloadCreator_descriptor(), 9), "9");
  EXPECT_EQ(EnumName(InstamadilloTransportPayload::PayloadCreator_descriptor(), 3), "PAYLOAD_CREATOR_WWW");
  EXPECT_EQ(EnumName(WAArmadilloXMA::ExtendedContentMessage::ExtendedContentType_descriptor(), 1012), "1012");
  EXPECT_EQ(EnumName(WAArmadilloXMA::ExtendedContentMessage::ExtendedContentType_descriptor(), 2062),
            "MSG_HORIZON_WEEL");

  auto tp = Parse<InstamadilloTransportPayload::TransportPayload>(Unhex("3809"));
  ASSERT_TRUE(tp);
  // The bytes 38 09 are field 7 = 9, which the enum does not list. Both helpers must still report
  // it, so callers can tell an unlisted value from an absent one.
  EXPECT_TRUE(HasEnum(*tp, tp->GetDescriptor()->FindFieldByName("payloadCreator")));
  EXPECT_EQ(EnumNumber(*tp, "payloadCreator"), 9);
  EXPECT_EQ(tp->transportPayload_case(), InstamadilloTransportPayload::TransportPayload::TRANSPORTPAYLOAD_NOT_SET);
}

// Present-but-empty differs from absent wherever presence is the message.
TEST(InteropWire, PresenceOfEmptyMembers) {
  auto armadillo = Parse<WAArmadilloApplication::Armadillo>(Unhex("1200"));
  ASSERT_TRUE(armadillo);
  EXPECT_TRUE(armadillo->has_metadata());
  EXPECT_FALSE(armadillo->has_payload());

  auto md = Parse<WAMultiDevice::MultiDevice>(Unhex("0a00"));
  ASSERT_TRUE(md);
  // Two levels are checked: the payload member is present because its tag arrived, while the oneof
  // inside it is unset because its length was zero.
  EXPECT_TRUE(md->has_payload());
  EXPECT_EQ(md->payload().payload_case(), WAMultiDevice::MultiDevice_Payload::PAYLOAD_NOT_SET);

  auto del = Parse<InstamadilloDeleteMessage::DeleteMessagePayload>(Unhex("0a00"));
  ASSERT_TRUE(del);
  // A zero-length string still counts as set. The fresh message on the next line is the contrast:
  // same empty value, but absent.
  EXPECT_TRUE(del->has_messageotid());
  EXPECT_FALSE(InstamadilloDeleteMessage::DeleteMessagePayload().has_messageotid());

  auto log = Parse<InstamadilloCoreTypeActionLog::ActionLog>(Unhex("0a00"));
  ASSERT_TRUE(log);
  EXPECT_TRUE(log->has_actionlogreaction());
  EXPECT_FALSE(log->actionlogreaction().has_emojiunicode());

  auto sup = Parse<InstamadilloSupplementMessage::SupplementMessagePayload>(Unhex("0a0178"));
  ASSERT_TRUE(sup);
  EXPECT_FALSE(sup->has_content());

  auto content = Parse<WAArmadilloApplication::Armadillo_Content>(Unhex("7200"));
  ASSERT_TRUE(content);
  // Tag 72 is 14 * 8 + 2, so field 14 is selected even with an empty body, and its sibling
  // ravenMessage stays unset.
  EXPECT_EQ(content->content_case(), WAArmadilloApplication::Armadillo_Content::kRavenMessageMsgr);
  EXPECT_FALSE(content->has_ravenmessage());
}

// Bytes that run past their end fail to parse in every schema, nested or not.
TEST(InteropWire, TruncatedBytesFail) {
  // The first row declares five bytes and supplies two. In the second both outer lengths fit, and
  // only the innermost 0a05 asks for five bytes with none left, so the failure has to travel up
  // through the nesting. 3501 gives one byte of a four-byte fixed32, the Voice row gives four of
  // eight packed bytes, and aa06 is the tag of field 101 with no length after it.
  const std::pair<std::string, std::string> cases[] = {
      {kMT,
       "0a05"
       "0a02"},
      {kTP,
       "0a04"
       "0a02"
       "0a05"},
      {N(kCA, ".StatusTextMesage"), "3501"},
      {N(kMedia, ".Voice"),
       "1a08"
       "0000003f"},
      {"WAArmadilloApplication.Armadillo.ApplicationData.MetadataSyncAction", "aa06"},
  };
  for (const auto& [type, hex] : cases) {
    SCOPED_TRACE(::testing::Message() << type << " " << hex);
    auto m = NewMessage(type);
    auto st = Unmarshal(Unhex(hex), m.get());
    // The error may be read only after a failure, so this check has to stop the test.
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrInvalidWireFormat));
  }
}

// Unknown groups nest like messages: kept up to the run time's recursion limit, a clean
// parse failure beyond it (never a stack overflow on hostile input).
TEST(InteropWire, DeepUnknownGroups) {
  // 0x2b is 5 * 8 + 3, the start of group 5, and 0x2c is its end. A depth of 2 gives 2b 2b 2c 2c:
  // properly closed groups, so depth alone can make them fail.
  auto groups = [](int depth) { return std::string(depth, '\x2b') + std::string(depth, '\x2c'); };
  WAMsgTransport::MessageTransport m;
  ASSERT_TRUE(Unmarshal(groups(50), &m));
  EXPECT_EQ(*Marshal(m), groups(50));
  // Both depths exceed protobuf's default recursion limit of 100. The first goes past it modestly;
  // the second is deep enough that recursing once per level could exhaust the stack, so it shows
  // that the limit stops the parse early.
  for (int depth : {200, 100000}) {
    auto st = Unmarshal(groups(depth), &m);
    ASSERT_FALSE(st) << depth;
    EXPECT_TRUE(st.error().Is(ErrInvalidWireFormat));
  }
}

}  // namespace
}  // namespace corvimbel::proto::interop_test
