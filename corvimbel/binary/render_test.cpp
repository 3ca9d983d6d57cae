/*
 * Fixes the exact one-line text of a rendered node and the way nodes are read from JSON. The
 * rendering cases pair a node with its full expected text, so a change in order, masking or
 * escaping shows up as a plain difference. The JSON tests check converted values first, then the
 * wording of refusals. No state is shared between the tests.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "corvimbel/binary/node.h"

namespace corvimbel::binary {
namespace {

using types::JID;

TEST(Render, Forms) {
  // The cases cover the edges between similar inputs: no content against empty bytes, printable
  // text against hex, and masked names against the same names under another tag.
  struct Case {
    Node node;
    std::string text;
  } cases[] = {
      {Node{"iq", {{"id", "1"}, {"type", "get"}}, {}}, R"(<iq id="1" type="get"/>)"},
      {Node{"iq", {{"id", "1"}, {"type", "get"}}, Bytes{0, 1}}, R"(<iq id="1" type="get">0001</iq>)"},
      {Node{"iq", {{"id", "a"}, {"id2", "b"}}, {}}, R"(<iq id2="b" id="a"/>)"},
      {Node{"iq", {}, std::vector<Node>{}}, "<iq/>"},
      {Node{"iq", {}, Bytes{}}, "<iq></iq>"},
      {Node{"iq", {}, Bytes{'h', 'e', 'l', 'l', 'o'}}, "<iq>hello</iq>"},
      {Node{"iq", {}, Bytes{'a', '\n'}}, "<iq>610a</iq>"},
      {Node{"iq", {}, Bytes{'a', '\t'}}, "<iq>6109</iq>"},
      {Node{"iq", {}, Bytes{'c', 'a', 'f', 0xC3, 0xA9, ' ', '!'}}, "<iq>caf\xc3\xa9 !</iq>"},
      {Node{"iq", {}, Bytes{0xC3}}, "<iq>c3</iq>"},  // not UTF-8
      {Node{"iq", {}, "line\nbreak"}, "<iq>line\\nbreak</iq>"},
      {Node{"iq", {}, JID{"1", 0, 2, 0, "lid"}}, "<iq>1:2@lid</iq>"},
      {Node{"iq", {{"to", JID{"", 0, 0, 0, "s.whatsapp.net"}}, {"n", 5}, {"b", true}}, {}},
       R"(<iq b="true" n="5" to="s.whatsapp.net"/>)"},
      {Node{"media_conn", {{"auth", "secret"}, {"ip_token", "t"}, {"ttl", "1"}}, {}},
       R"(<media_conn auth="[redacted]" ip_token="[redacted]" ttl="1"/>)"},
      {Node{"iq", {{"auth", "visible"}}, {}}, R"(<iq auth="visible"/>)"},
      {Node{"relay", {}, std::vector<Node>{Node{"key", {{"k", "v"}}, Bytes{1, 2}}, Node{"te2", {}, Bytes{3}}}},
       R"(<relay><key k="v">[redacted]</key><te2>03</te2></relay>)"},
      {Node{"call", {}, std::vector<Node>{Node{"key", {}, Bytes{1, 2}}}}, "<call><key>0102</key></call>"},
      {Node{"iq", {}, std::vector<Node>{Node{"a", {{"x", "1\n2"}}, {}}, Node{"b", {}, {}}}},
       R"(<iq><a x="12"/><b/></iq>)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.node.String(), c.text);

  // At the top level a newline in an attribute stays as it is. Only a rendered child is split at
  // newlines and joined again, which is why the nested case above shows x="12".
  EXPECT_EQ((Node{"a", {{"x", "1\n2"}}, {}}).String(), "<a x=\"1\n2\"/>");
  // Formatting with fmt and writing to a stream must give the same text as String().
  EXPECT_EQ(fmt::format("{}", Node{"iq", {{"id", "1"}}, {}}), R"(<iq id="1"/>)");
  std::ostringstream os;
  os << Node{"iq", {}, {}};
  EXPECT_EQ(os.str(), "<iq/>");
}

TEST(Render, LargeBinarySummarised) {
  // 129 bytes is the first size over the limit, and 128 below is the last one still written as
  // hex. Neither 0 nor 1 is a printable character, so the text branch isn't taken.
  EXPECT_EQ((Node{"enc", {}, Bytes(129, 0)}).String(), "<enc><!-- 129 bytes --></enc>");
  std::string hex = Node{"enc", {}, Bytes(128, 1)}.String();
  std::string want;
  for (int i = 0; i < 128; ++i) want += "01";
  EXPECT_EQ(hex, "<enc>" + want + "</enc>");
  // Printable text is shown whole, whatever its length.
  EXPECT_EQ((Node{"t", {}, Bytes(300, 'a')}).String(), "<t>" + std::string(300, 'a') + "</t>");
}

TEST(UnmarshalJSON, Reads) {
  Node n;
  ASSERT_TRUE(n.UnmarshalJSON(R"({"Tag":"iq","Attrs":{"a":3.9,"b":-3.9,"c":"broadcast","d":"1@s.whatsapp.net",
      "e":"1@lid","f":"1.x@s.whatsapp.net","g":true,"h":7},
      "Content":[{"Tag":"x","Content":"AAE="},{"tag":"y"}]})")
                  .has_value());
  EXPECT_EQ(n.Tag, "iq");
  EXPECT_EQ(n.Attrs.at("a"), Value(3));
  EXPECT_EQ(n.Attrs.at("b"), Value(-3));
  // "broadcast" has no user part, yet it becomes a JID with an empty user and not a text.
  EXPECT_EQ(n.Attrs.at("c"), Value(JID{"", 0, 0, 0, "broadcast"}));
  EXPECT_EQ(n.Attrs.at("d"), Value(JID{"1", 0, 0, 0, types::DefaultUserServer}));
  // This one stays text because lid isn't among the servers the reader turns into JIDs.
  EXPECT_EQ(n.Attrs.at("e"), Value("1@lid"));
  EXPECT_EQ(n.Attrs.at("f"), Value("1.x@s.whatsapp.net"));
  EXPECT_EQ(n.Attrs.at("g"), Value(true));
  EXPECT_EQ(n.Attrs.at("h"), Value(7));
  ASSERT_EQ(n.GetChildren().size(), 2u);
  // "AAE=" is base64 for the two bytes 0 and 1.
  EXPECT_EQ(n.GetChildren()[0], (Node{"x", {}, Bytes{0, 1}}));
  EXPECT_EQ(n.GetChildren()[1], (Node{"y", {}, {}}));  // member names match regardless of case

  Node bare;
  ASSERT_TRUE(bare.UnmarshalJSON(R"({"Tag":"iq"})").has_value());
  EXPECT_TRUE(bare.Content.IsAbsent());
}

TEST(UnmarshalJSON, Refuses) {
  // These are valid JSON, so the refusal comes from the check on Content and not from the parser.
  // Even null is refused when the member is present.
  for (const char* content : {"null", "5", "{}", "true"}) {
    Node n;
    auto st = n.UnmarshalJSON(std::string(R"({"Tag":"iq","Content":)") + content + "}");
    ASSERT_FALSE(st.has_value()) << content;
    EXPECT_EQ(st.error().What(), "node content must be an array of nodes or a base64 string");
  }
  Node n;
  // Input positions count from zero: '@' is the second character, so the message says byte 1.
  EXPECT_EQ(n.UnmarshalJSON(R"({"Tag":"iq","Content":"A@=="})").error().What(), "illegal base64 data at input byte 1");
  // Three characters without the closing '=' are refused, so padding is required.
  EXPECT_FALSE(n.UnmarshalJSON(R"({"Tag":"iq","Content":"AAE"})").has_value());
  struct {
    const char* in;
    const char* want;
  } types[] = {
      {R"({"Tag":5})", "invalid JSON node: Tag must be a text, not a number"},
      {R"({"Tag":"iq","Attrs":[1]})", "invalid JSON node: Attrs must be an object, not a list"},
      {R"("iq")", "invalid JSON node: a node must be an object, not a text"},
      {R"({"Tag":"iq","Content":[true]})", "invalid JSON node: a node must be an object, not true or false"},
  };
  // Reusing n is fine, since a read starts from an empty node and not from what the last one left.
  for (const auto& c : types) EXPECT_EQ(n.UnmarshalJSON(c.in).error().What(), c.want) << c.in;
  EXPECT_FALSE(n.UnmarshalJSON(R"({"Tag":"iq")").has_value());
  // The fault sits in a child and must still fail the whole read.
  EXPECT_FALSE(n.UnmarshalJSON(R"({"Tag":"iq","Content":[{"Content":7}]})").has_value());
}

}  // namespace
}  // namespace corvimbel::binary
