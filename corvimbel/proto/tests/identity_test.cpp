// Certificates, the signed device identity, registration properties and the LID
// migration payload: goldens, numbering traps and required fields.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvimbel/proto/protoutil.h"
#include "corvimbel/proto/tests/golden.h"
#include "waAdv/WAAdv.pb.h"
#include "waCert/WACert.pb.h"
#include "waCompanionReg/WACompanionReg.pb.h"
#include "waLidMigrationSyncPayload/WAWebProtobufLidMigrationSyncPayload.pb.h"
#include "waVnameCert/WAWebProtobufsVnameCert.pb.h"

namespace corvimbel::proto {
namespace {

using namespace corvimbel::proto::golden;
using ::testing::ElementsAre;

// Each row pairs a title and a message filled in by a lambda with the expected wire bytes in hex,
// then two lists of text fragments, one using field names and one using bare numbers. A tag is the
// field number times 8 plus the wire type, so a renumbered field changes both the hex and the
// numeric text.
TEST(Identity, Goldens) {
  CheckGoldens({
      {"cert chain: leaf is field 1, intermediate field 2",
       Build<WACert::CertChain>([](auto& m) {
         // The intermediate is set first, yet the expected bytes open with the leaf: protobuf
         // writes by field number, so 0a (field 1) comes before 12 (field 2).
         m.mutable_intermediate()->set_details("I");
         m.mutable_leaf()->set_signature("L");
       }),
       "0a0312014c"
       "12030a0149",
       {"leaf {", "signature: \"L\"", "intermediate {", "details: \"I\""},
       {"1 {", "2: \"L\"", "2 {", "1: \"I\""}},
      {"chain certificate details",
       Build<WACert::CertChain::NoiseCertificate::Details>([](auto& m) {
         m.set_serial(7);
         // A zero that was set is still written, here as 1000, because the field tracks presence.
         // Dropping this call would remove those two bytes.
         m.set_issuerserial(0);
         m.set_notafter(1700000000);
       }),
       "0807"
       "1000"
       "2880e2cfaa06",
       {"serial: 7", "issuerSerial: 0", "notAfter: 1700000000"},
       {"1: 7", "2: 0", "5: 1700000000"}},
      {"verified-name details number 1, 2, 4, 8, 10; serial is 64-bit",
       Build<WAWebProtobufsVnameCert::VerifiedNameCertificate::Details>([](auto& m) {
         // 2^40 needs more than 32 bits, so a narrower field could not hold it. The varint is five
         // 80 bytes, each carrying seven zero bits, then 20, which is bit 40 - 35 = 5.
         m.set_serial(1ull << 40);
         m.set_issuer("smb:wa");
         m.set_verifiedname("Acme");
         m.add_localizednames()->set_lg("en");
         m.set_issuetime(5);
       }),
       "08808080808020"
       "1206736d623a7761"
       "2204"
       "41636d65"
       "4204"
       "0a02656e"
       "5005",
       {"serial: 1099511627776", "verifiedName: \"Acme\"", "localizedNames {", "lg: \"en\"", "issueTime: 5"},
       {"1: 1099511627776", "4: \"Acme\"", "8 {", "10: 5"}},
      {"packed validIndexes",
       Build<WAAdv::ADVKeyIndexList>([](auto& m) {
         // The three numbers share one record: 22 is field 4 with a length, 03 is that length,
         // then come the values. Without the schema such a run looks like a byte string, hence the
         // quoted text in the numeric fragment.
         m.add_validindexes(1);
         m.add_validindexes(2);
         m.add_validindexes(3);
       }),
       "2203010203",
       {"validIndexes: 1", "validIndexes: 2", "validIndexes: 3"},
       {"4: \"\\001\\002\\003\""}},
      {"signed device identity numbers accountSignatureKey 2, accountSignature 3",
       Build<WAAdv::ADVSignedDeviceIdentity>([](auto& m) {
         m.set_details("D");
         m.set_accountsignaturekey("K");
         m.set_accountsignature("A");
         m.set_devicesignature("V");
       }),
       "0a0144"
       "12014b"
       "1a0141"
       "220156",
       {"accountSignatureKey: \"K\"", "accountSignature: \"A\"", "deviceSignature: \"V\""},
       {"2: \"K\"", "3: \"A\""}},
      {"signed key index list numbers them the other way",
       Build<WAAdv::ADVSignedKeyIndexList>([](auto& m) {
         // Signature is field 2 and key field 3 here, the reverse of ADVSignedDeviceIdentity. Both
         // are length-delimited, so reading one type's bytes as the other would swap them without
         // any complaint from the wire format.
         m.set_accountsignature("A");
         m.set_accountsignaturekey("K");
       }),
       "120141"
       "1a014b",
       {"accountSignature: \"A\"", "accountSignatureKey: \"K\""},
       {"2: \"A\"", "3: \"K\""}},
      {"HMAC container, hosted",
       Build<WAAdv::ADVSignedDeviceIdentityHMAC>([](auto& m) {
         m.set_hmac("H");
         m.set_accounttype(WAAdv::HOSTED);
       }),
       "120148"
       "1801",
       {"HMAC: \"H\"", "accountType: HOSTED"},
       {"2: \"H\"", "3: 1"}},
      {"DeviceProps.version with present zeros",
       Build<WACompanionReg::DeviceProps>([](auto& m) {
         // The nested message holds 0800, 1001 and 1800, six bytes, which gives the length 06
         // after tag 12. The two zeros count towards it because they were set.
         m.mutable_version()->set_primary(0);
         m.mutable_version()->set_secondary(1);
         m.mutable_version()->set_tertiary(0);
       }),
       "1206"
       "080010011800",
       {"version {", "primary: 0", "secondary: 1", "tertiary: 0"},
       {"2 {", "1: 0", "2: 1", "3: 0"}},
      {"encrypted pairing request names its nonce IV",
       Build<WACompanionReg::EncryptedPairingRequest>([](auto& m) {
         // Generated accessors are lower-cased while the text form keeps the declared spelling, so
         // set_iv fills the field that prints as IV.
         m.set_encryptedpayload("C");
         m.set_iv("N");
       }),
       "0a0143"
       "12014e",
       {"encryptedPayload: \"C\"", "IV: \"N\""},
       {"1: \"C\"", "2: \"N\""}},
      {"LID mapping",
       Build<WAWebProtobufLidMigrationSyncPayload::LIDMigrationMappingSyncPayload>([](auto& m) {
         // 456 is 3 * 128 + 72, so its varint is c8 03: 72 with the continuation bit, then 3. With
         // 087b for 123 the mapping takes five bytes, matching 0a05.
         auto* map = m.add_pntolidmappings();
         map->set_pn(123);
         map->set_assignedlid(456);
         m.set_chatdbmigrationtimestamp(0);
       }),
       "0a05"
       "087b"
       "10c803"
       "1000",
       {"pnToLidMappings {", "pn: 123", "assignedLid: 456", "chatDbMigrationTimestamp: 0"},
       {"1 {", "1: 123", "2: 456"}},
  });
}

// Each block parses hand-written bytes and checks what can be read. The first two also marshal the
// result again, to show which input forms are normalised and which bytes are preserved.
TEST(Identity, ParsingAcceptsOtherFormsAndKeepsUnknownFields) {
  // validIndexes unpacked on the wire parse to the same list and go back packed.
  auto kil = Parse<WAAdv::ADVKeyIndexList>(Unhex("200120022003"));
  ASSERT_TRUE(kil);
  EXPECT_THAT(kil->validindexes(), ElementsAre(1u, 2u, 3u));
  // The input was three separate 20 records of field 4; the output is the single 22 record, so
  // equal lists do not imply equal input bytes.
  EXPECT_EQ(Hex(Marshal(*kil).value()), "2203010203");

  // Verified-name details with other field numbers keep them.
  auto det =
      Parse<WAWebProtobufsVnameCert::VerifiedNameCertificate::Details>(Unhex("2204"
                                                                             "41636d65"
                                                                             "1801"
                                                                             "3002"));
  ASSERT_TRUE(det);
  EXPECT_EQ(det->verifiedname(), "Acme");
  // 1801 and 3002 are fields 3 and 6, which the schema does not list. Unknown fields are written
  // after the known ones, and the input already has that order, so the bytes come back identical.
  EXPECT_EQ(Hex(Marshal(*det).value()),
            "2204"
            "41636d65"
            "1801"
            "3002");

  // A certificate without details parses; its details parse from nothing.
  auto cert = Parse<WAWebProtobufsVnameCert::VerifiedNameCertificate>(Unhex("120153"));
  ASSERT_TRUE(cert);
  auto empty = Parse<WAWebProtobufsVnameCert::VerifiedNameCertificate::Details>(cert->details());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->verifiedname(), "");

  // Unset notAfter reads 0; distinct nested types named NoiseCertificate.
  EXPECT_EQ(WACert::CertChain::NoiseCertificate::Details().notafter(), 0u);
  EXPECT_EQ(WACert::CertChain::NoiseCertificate::descriptor()->full_name(), "WACert.CertChain.NoiseCertificate");
  EXPECT_EQ(WACert::NoiseCertificate::descriptor()->full_name(), "WACert.NoiseCertificate");
  EXPECT_EQ(WACert::NoiseCertificate::Details::descriptor()->FindFieldByName("serial")->type(),
            google::protobuf::FieldDescriptor::TYPE_UINT32);

  // Enum values the Parts name.
  EXPECT_EQ(WACompanionReg::DeviceProps::PlatformType_Name(WACompanionReg::DeviceProps::SMARTGLASSES), "SMARTGLASSES");
  EXPECT_EQ(static_cast<int>(WACompanionReg::DeviceProps::SMARTGLASSES), 24);
  // The number 2 is cast instead of using the enumerator, so the check ties the number itself to
  // the name HIGH and would catch a renumbering.
  EXPECT_EQ(WAWebProtobufsVnameCert::BizIdentityInfo::VerifiedLevelValue_Name(
                static_cast<WAWebProtobufsVnameCert::BizIdentityInfo::VerifiedLevelValue>(2)),
            "HIGH");
  EXPECT_EQ(WAWebProtobufsVnameCert::BizAccountLinkInfo::AccountType_descriptor()->value_count(), 1);

  // Garbage in a details blob fails to parse after its signature checked out.
  auto bad = Parse<WACert::CertChain::NoiseCertificate::Details>(Unhex("0a05"));
  // 0a05 announces a five-byte field and then ends, so the parse must fail, not return a
  // half-filled message.
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrInvalidWireFormat));
}

// Checks the required fields in both directions: parsing bytes that lack one, then marshalling a
// message built in memory without one.
TEST(Identity, LIDMappingRequiresBothNumbers) {
  using WAWebProtobufLidMigrationSyncPayload::LIDMigrationMapping;
  using WAWebProtobufLidMigrationSyncPayload::LIDMigrationMappingSyncPayload;
  struct Case {
    const char* what;
    const char* hex;
    const char* missing;  // nullptr: parses
  };
  // 0a05087b10c803 is one whole mapping, pn 123 and assignedLid 456. 0a02087b stops after pn. In
  // the fourth case the first mapping is whole and the second carries only assignedLid, so one bad
  // element fails the whole list. The empty encoding passes because it holds no mapping that could
  // lack anything.
  for (const Case& c : {
           Case{"both set, latestLid unset", "0a05087b10c803", nullptr},
           Case{"latestLid set too", "0a07087b10c8031801", nullptr},
           Case{"assignedLid missing", "0a02087b",
                "WAWebProtobufLidMigrationSyncPayload.LIDMigrationMapping.assignedLid"},
           Case{"pn missing in the second mapping",
                "0a05087b10c803"
                "0a0310c803",
                "WAWebProtobufLidMigrationSyncPayload.LIDMigrationMapping.pn"},
           Case{"empty encoding", "", nullptr},
       }) {
    SCOPED_TRACE(c.what);
    auto r = Parse<LIDMigrationMappingSyncPayload>(Unhex(c.hex));
    if (!c.missing) {
      ASSERT_TRUE(r) << r.error().What();
      continue;
    }
    ASSERT_FALSE(r);
    // The whole text is compared, so the wording of the error and the full field name are both
    // fixed by this test.
    EXPECT_EQ(r.error().What(), std::string("proto: required field ") + c.missing + " not set");
  }
  LIDMigrationMappingSyncPayload p;
  p.add_pntolidmappings()->set_pn(1);
  auto out = Marshal(p);
  ASSERT_FALSE(out);
  // As gives a pointer that is null for another kind of error; asserting here keeps the next line
  // from dereferencing null.
  ASSERT_NE(out.error().As<RequiredNotSet>(), nullptr);
  EXPECT_EQ(out.error().As<RequiredNotSet>()->field,
            "WAWebProtobufLidMigrationSyncPayload.LIDMigrationMapping.assignedLid");
  // The index is zero-based: the payload is the second top-level message of its file.
  EXPECT_THAT(IndexPath(LIDMigrationMappingSyncPayload::descriptor()), ElementsAre(1));
}

}  // namespace
}  // namespace corvimbel::proto
