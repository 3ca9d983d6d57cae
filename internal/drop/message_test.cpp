/*
 * Checks the message parser against exact results: which message a file's bytes give, or the exact
 * refusal text. Most cases go through two helpers, one that expects a message and one that turns
 * the outcome into text, so a case fits on one line. Encoding cases call the decoder directly, and
 * the larger samples are read from a test data folder. The tests share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/charset.h"
#include "internal/drop/message.h"

using namespace velqor::drop;

namespace velqor::drop {
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DropMessage; elsewhere a failed comparison would no longer print these fields.
void PrintTo(const DropMessage& m, std::ostream* os) {
  *os << "{sender=" << m.Sender << " recipients=[";
  // The mark after each entry keeps a list with one empty text, printed as [;], apart from an
  // empty list, printed as []. Some cases below turn on that difference.
  for (auto& r : m.Recipients) *os << r << ";";
  *os << "] text=" << m.Text << " att=[";
  for (auto& a : m.Attachments) *os << a << ";";
  *os << "] vt=" << m.VoucherType << " vid=" << m.VoucherID << " guid=" << m.CompanyGUID << " name=" << m.CompanyName
      << " key=" << m.Key << " force=" << m.Force << "}";
}
}  // namespace velqor::drop

namespace {

// Binary mode keeps line ends and UTF-16 bytes exactly as stored. A file that cannot be opened
// reads as an empty string.
std::string testdata(const std::string& name) {
  std::ifstream in(std::string(VELQOR_TESTDATA) + "/" + name, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A refusal is recorded as a failure but does not end the test. The empty message returned then
// lets callers go on reading fields without touching a result that holds none.
DropMessage mustParse(std::string_view s) {
  auto m = Parse(s);
  EXPECT_TRUE(m) << (m ? "" : m.error().What()) << " in " << s;
  return m ? *m : DropMessage{};
}

// The fixed text "(parsed)" stands for success, so an input that is unexpectedly accepted shows up
// as a plain mismatch, and the depth test can ask for acceptance the same way.
std::string parseErr(std::string_view s) {
  auto m = Parse(s);
  return m ? "(parsed)" : m.error().What();
}

}  // namespace

TEST(Parse, EveryEncodingAndBothLayoutsGiveTheSameMessage) {
  // Sender and Force keep their defaults here, so the comparison also requires every sample to
  // leave them empty and false.
  DropMessage want;
  want.Recipients = {"9876543210"};
  want.Text = "Invoice INV-12 from Café €\nThank you";
  want.Attachments = {"INV-12.pdf"};
  want.VoucherType = "sales";
  want.VoucherID = "V-12";
  want.CompanyGUID = "guid-1";
  want.CompanyName = "Café Traders";
  want.Key = "k-12";
  for (const char* f : {"named_utf8.json", "named_utf8_bom.json", "named_utf16le_bom.json", "named_utf16le.json",
                        "named_utf16be_bom.json", "named_utf16be.json", "named_cp1252.json", "numbered_cp1252.json"}) {
    SCOPED_TRACE(f);
    EXPECT_EQ(mustParse(testdata(f)), want);
  }
}

TEST(Decode, Encodings) {
  EXPECT_EQ(base::DecodeWindowsText("Caf\xE9"), "Café");
  // 0x80 is the euro sign in Windows-1252, while 0x81 and 0x9D have no character there and become
  // the control characters U+0081 and U+009D, two UTF-8 bytes each.
  EXPECT_EQ(base::DecodeWindowsText("\x80\x81\x9D"), "€\xC2\x81\xC2\x9D");
  EXPECT_EQ(base::DecodeWindowsText("\xEF\xBB\xBF\xEF\xBB\xBFx"), "\xEF\xBB\xBFx");  // a second mark stays for Parse
  // The length is passed because the bytes contain zeros, which would otherwise end the literal
  // early. Little-endian 3D D8 00 DE is the pair D83D DE00, which is U+1F600.
  EXPECT_EQ(base::DecodeWindowsText(std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6)), "😀");       // surrogate pair
  EXPECT_EQ(base::DecodeWindowsText(std::string("\xFF\xFE\x3D\xD8\x41\x00", 6)), "\uFFFDA");  // unpaired surrogate
  EXPECT_EQ(base::DecodeWindowsText(std::string("\xFE\xFF\x00\x41\x00", 5)), "A");            // odd byte dropped
  EXPECT_EQ(base::DecodeWindowsText("plain"), "plain");
}

// The wording matters beyond display: Service::readMessage returns a file to inbox for another try
// only when the text starts with "not valid JSON", and fails it at once for other refusals.
TEST(Parse, Refusals) {
  EXPECT_EQ(parseErr(testdata("mixed.json")), "the file mixes Var1..Var10 fields with named fields; use one layout");
  EXPECT_EQ(parseErr(testdata("invalid.json")), "not valid JSON: unexpected end of JSON input");
  EXPECT_EQ(parseErr("{\"a\":1} x"), "not valid JSON: invalid character 'x' after top-level value");
  EXPECT_EQ(parseErr("[1]"), "not valid JSON: the file holds a list, not an object");
  EXPECT_EQ(parseErr("\"hello\""), "not valid JSON: the file holds a text, not an object");
  EXPECT_EQ(parseErr(" 12 "), "not valid JSON: the file holds a number, not an object");
  EXPECT_EQ(parseErr("false"), "not valid JSON: the file holds true or false, not an object");
  EXPECT_EQ(parseErr("{'a':1}"), "not valid JSON: invalid character '\\'' looking for beginning of object key string");
  EXPECT_EQ(parseErr("{\"VELQOR\":\"x\"}"), "VELQOR must be an object");
  // The wrapping takes 11 bytes, 9 before the text and 2 after it, so 262,133 letters make a file
  // of exactly 262,144 bytes, the largest accepted.
  std::string big = "{\"text\":\"" + std::string(kMaxMessageBytes - 11, 'a') + "\"}";
  ASSERT_EQ(big.size(), size_t(kMaxMessageBytes));
  EXPECT_EQ(mustParse(big).Text.size(), size_t(kMaxMessageBytes - 11));
  // One trailing space, harmless as JSON, takes the file over the limit: the raw bytes count, not
  // the text inside.
  EXPECT_EQ(parseErr(big + " "), "the message file is larger than 256 KB");
}

TEST(Parse, ValueReadings) {
  // Wrapper replaces the top level; null wrapper and null document are empty.
  auto w = mustParse(R"({"sender":"1","Velqor":{"SENDER":" 98123 ","recipients":"9876543210"}})");
  EXPECT_EQ(w.Sender, "98123");
  EXPECT_EQ(w.Recipients, std::vector<std::string>{"9876543210"});
  EXPECT_EQ(mustParse(R"({"velqor":null,"sender":"x"})"), DropMessage{});
  EXPECT_EQ(mustParse("null"), DropMessage{});

  // Numbers keep their literal text; arrays holding non-strings read as empty.
  EXPECT_EQ(mustParse(R"({"recipients":919812345678})").Recipients, std::vector<std::string>{"919812345678"});
  EXPECT_EQ(mustParse(R"({"sender":9.198e11})").Sender, "9.198e11");
  EXPECT_TRUE(mustParse(R"({"recipients":["1",2]})").Recipients.empty());
  // var2 always gives one entry, also when absent; var1 with an unknown key is numbered.
  EXPECT_EQ(mustParse(R"({"var1":"x","note":"y"})").Recipients, std::vector<std::string>{""});
  EXPECT_EQ(mustParse(R"({"var2":""})").Recipients, std::vector<std::string>{""});
  // Neither key counts as numbered: otherwise Recipients would hold one empty entry, as in the
  // cases above, and the message would not equal the default.
  EXPECT_EQ(mustParse(R"({"var11":"x","var01":"y"})"), DropMessage{});

  // Attachments.
  EXPECT_EQ(mustParse(R"({"var4":"C:\\Bills\\A.pdf, D:/B.pdf;;  \\\\srv\\s\\C.pdf"})").Attachments,
            (std::vector<std::string>{"C:\\Bills\\A.pdf", "D:/B.pdf", "\\\\srv\\s\\C.pdf"}));
  // List entries are split at semicolons too, and a blank entry is dropped, so three entries give
  // three different files.
  EXPECT_EQ(mustParse(R"({"attachments":["a.pdf;b.pdf"," ","c.pdf"]})").Attachments,
            (std::vector<std::string>{"a.pdf", "b.pdf", "c.pdf"}));
  EXPECT_EQ(mustParse(R"({"attachments":"x,y.pdf"})").Attachments, std::vector<std::string>{"x,y.pdf"});
  // A comma inside a file name does not split it, unlike the comma before "D:/B.pdf" above, where
  // another path begins.
  EXPECT_EQ(mustParse(R"({"var4":"x,y.pdf"})").Attachments, std::vector<std::string>{"x,y.pdf"});

  // Force.
  for (const char* yes : {R"("Yes")", R"(" TRUE ")", "1", "true", R"("y")"}) {
    // The value is inserted as raw JSON, so the number 1 and a bare true are tested beside quoted
    // words.
    EXPECT_TRUE(mustParse(std::string(R"({"force":)") + yes + "}").Force) << yes;
  }
  // Unrecognised words must read as false, because Force makes queueRows send again what was
  // already sent.
  for (const char* no : {R"("on")", "0", "false", R"("2")", R"("")"}) {
    EXPECT_FALSE(mustParse(std::string(R"({"force":)") + no + "}").Force) << no;
  }
  // Text tidying and escapes.
  EXPECT_EQ(mustParse(R"({"text":"  a\r\nb\rc\r\n"})").Text, "a\nb\nc");
  EXPECT_EQ(mustParse(R"({"text":"\u00e9\ud83d\ude00"})").Text, "é😀");
}

TEST(Parse, FaultsNameTheCharacterAndWhatWasExpected) {
  struct Case {
    std::string in, want;
  };
  // Several inputs are lists, which Parse refuses even when well formed. Expecting the syntax
  // fault here fixes that it is reported ahead of the wrong top-level kind.
  const Case cases[] = {
      {"[tru]", "invalid character ']' in literal true (expecting 'e')"},
      {"nul", "unexpected end of JSON input"},
      {"", "unexpected end of JSON input"},
      {"[-]", "invalid character ']' in numeric literal"},
      {"[1.x]", "invalid character 'x' after decimal point in numeric literal"},
      {"[1e]", "invalid character ']' in exponent of numeric literal"},
      {"[1e+x]", "invalid character 'x' in exponent of numeric literal"},
      {"{\"a\":\"\x01\"}", "invalid character '\\x01' in string literal"},
      {"[\"\\x\"]", "invalid character 'x' in string escape code"},
      {"[\"\\u12g4\"]", "invalid character 'g' in \\u hexadecimal character escape"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[01]", "invalid character '1' after array element"},
      {"[-1e999 -2]", "invalid character '-' after array element"},
      // A third byte-order mark is one too many; a byte that is not UTF-8 is named as it is.
      {"\xEF\xBB\xBF\xEF\xBB\xBF\xEF\xBB\xBF{}", "invalid character '\\xef' looking for beginning of value"},
      {"\xEF\xBB\xBF[1,\xFF]", "invalid character '\\xff' looking for beginning of value"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseErr(c.in), "not valid JSON: " + c.want) << c.in;

#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer keeps a call stack of its own with room for 64 Ki frames and writes
  // past its end (corrupting its own state) when the parser's 10,000 levels of
  // recursion overrun it; the other trees check the depth limit.
  return;
#endif
  // Depth counts the outer object plus depth - 1 lists, so nest(3, "1") gives {"a":[[1]]}. It must
  // be at least 1, or the repeat count would go below zero.
  auto nest = [](int depth, const std::string& inner) {
    return "{\"a\":" + std::string(depth - 1, '[') + inner + std::string(depth - 1, ']') + "}";
  };
  EXPECT_EQ(parseErr(nest(10000, "")), "(parsed)");
  // The innermost value takes a level of its own: 10,000 containers pass when empty, but a number
  // inside them is one level too many.
  EXPECT_EQ(parseErr(nest(10000, "1")), "not valid JSON: exceeded max depth");
  EXPECT_EQ(parseErr(nest(10001, "")), "not valid JSON: exceeded max depth");
}

// The leading byte-order mark in the first case settles the encoding as UTF-8; without it the
// stray 0xFF would make the file read as Windows-1252.
TEST(Parse, TextsAndNumbersTheFileFormatAccepts) {
  // Bytes that are not UTF-8 and escaped surrogates without a partner read as U+FFFD.
  EXPECT_EQ(mustParse("\xEF\xBB\xBF{\"text\":\"x\xFFy\"}").Text, "x\uFFFDy");
  EXPECT_EQ(mustParse(R"({"text":"\ud800\u0041\udc00"})").Text, "\uFFFDA\uFFFD");
  // Numbers beyond a double, and minus zero, keep their literal text.
  EXPECT_EQ(mustParse(R"({"sender":1e999,"key":-0})").Sender, "1e999");
  // The key goes into the hash that recognises repeated messages, so rewriting "-0" as "0" would
  // give a different identity.
  EXPECT_EQ(mustParse(R"({"key":-0})").Key, "-0");
  EXPECT_EQ(mustParse("{\"sender\":" + std::string(400, '9') + "}").Sender, std::string(400, '9'));
}
