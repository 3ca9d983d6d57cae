/*
 * Drives the form reader the way a caller would: open it on a Content-Type, set the callbacks,
 * feed the body, call Finish, then compare what was reported. Read does this for well-formed
 * bodies, cut into pieces of a chosen size, and itself expects the reader to reach its end. Broken
 * bodies are fed in one call with callbacks of their own, because there the end must not be
 * reached and the exact error text matters.
 */
#include "internal/campaign/multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velqor::campaign {
namespace {

struct Seen {
  std::vector<FormReader::Part> parts;
  std::vector<std::string> data;  // one entry per delivered part
  // Counted apart from parts, so a part that opens but is never closed shows up as a difference.
  int ends = 0;
};

// Feeds the body in pieces of the given size and records what the reader reports.
Seen Read(const std::string& content_type, const std::string& body, size_t piece, FormReader** keep = nullptr) {
  Seen s;
  auto form = FormReader::Open(content_type);
  EXPECT_TRUE(form) << (form ? "" : form.error().What());
  // EXPECT_TRUE only records the failure, so this return keeps the empty result from being
  // dereferenced below.
  if (!form) return s;
  form->OnPart = [&](const FormReader::Part& p) {
    s.parts.push_back(p);
    // The entry is made when the part opens, so a part without bytes still has one and OnData can
    // rely on back().
    s.data.emplace_back();
    return FormReader::Take::Data;
  };
  form->OnData = [&](std::string_view d) {
    // One part's bytes may arrive over several calls, so they are joined rather than stored as
    // separate entries.
    s.data.back().append(d);
    return true;
  };
  form->OnPartEnd = [&] {
    ++s.ends;
    return true;
  };
  for (size_t i = 0; i < body.size(); i += piece) {
    if (!form->Feed(std::string_view(body).substr(i, piece))) break;
  }
  form->Finish();
  EXPECT_TRUE(form->Ended()) << form->Err();
  return s;
}

TEST(FormReader, ReadsPartsWhateverTheChunking) {
  // A preamble, a plain field, an empty part written without a line end before its
  // delimiter, a file whose bytes hold near-delimiters, and an epilogue.
  const std::string file = "a\r\n--xyzzyX\r\n--xyz\n\r\n-- end";
  const std::string body =
      "preamble line\r\n"
      "--xyzzy\r\n"
      "Content-Disposition: form-data; name=\"note\"\r\n\r\n"
      "hello\r\n"
      "--xyzzy  \r\n"
      "Content-Disposition: form-data; name=\"empty\"\r\n\r\n"
      "--xyzzy\r\n"
      "Content-Disposition: form-data; name=\"file\";\r\n filename=\"C:\\Users\\me\\list.csv\"\r\n"
      "Content-Type: text/csv\r\n\r\n" +
      file +
      "\r\n--xyzzy--\r\n"
      "epilogue";
  // Size 1 splits each delimiter and header at every position, while body.size() hands everything
  // over in one call.
  for (size_t piece : {size_t(1), size_t(2), size_t(3), size_t(7), size_t(64), body.size()}) {
    SCOPED_TRACE(piece);
    Seen s = Read("multipart/form-data; boundary=xyzzy", body, piece);
    ASSERT_EQ(s.parts.size(), 3u);
    EXPECT_EQ(s.parts[0].name, "note");
    EXPECT_EQ(s.data[0], "hello");
    EXPECT_EQ(s.parts[1].name, "empty");
    EXPECT_EQ(s.data[1], "");
    EXPECT_EQ(s.parts[2].name, "file");
    EXPECT_EQ(s.parts[2].file_name, "C:\\Users\\me\\list.csv");  // backslashes are not escapes
    // The line starting with --xyzzyX stays data because of the extra X, and the CRLF before the
    // real delimiter is not counted as file content.
    EXPECT_EQ(s.data[2], file);
    EXPECT_EQ(s.ends, 3);
  }
}

TEST(FormReader, BareLineFeedsAndQuotedBoundary) {
  const std::string body =
      "--a b\n"
      "content-disposition: form-data; name=file; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf\n\n"
      "x\ny\n"
      "--a b--";
  Seen s = Read("Multipart/Form-Data; boundary=\"a b\"", body, 1);
  ASSERT_EQ(s.parts.size(), 1u);
  // The bytes C3 A9 decode to one é.
  EXPECT_EQ(s.parts[0].file_name, "r\u00e9sum\u00e9.pdf");
  // The last line feed belongs to the closing delimiter, so only the inner one remains.
  EXPECT_EQ(s.data[0], "x\ny");
}

TEST(FormReader, BrokenForms) {
  struct Case {
    std::string body;
    std::string err;
    int ends;
  };
  const std::vector<Case> cases = {
      {"--b\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\npartial data", "unexpected EOF", 0},
      {"--b\r\nContent-Disposition: form-data; name=\"file\"\r\n", "unexpected EOF", 0},
      {"no delimiter at all\r\n", "unexpected EOF", 0},
      {"--b\r\n\r\nx\r\n--b junk\r\n", "multipart: expecting a new Part; got line \"--b junk\\r\\n\"", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto form = FormReader::Open("multipart/form-data; boundary=b");
    ASSERT_TRUE(form);
    int ends = 0;
    form->OnPart = [](const FormReader::Part&) { return FormReader::Take::Data; };
    form->OnData = [](std::string_view) { return true; };
    form->OnPartEnd = [&] {
      ++ends;
      return true;
    };
    form->Feed(c.body);
    form->Finish();
    EXPECT_FALSE(form->Ended());
    EXPECT_EQ(form->Err(), c.err);
    // Only the last case closes its part: its second --b ends the data before the junk is refused.
    EXPECT_EQ(ends, c.ends);
  }
}

TEST(FormReader, OpenRefusesOtherTypes) {
  EXPECT_EQ(FormReader::Open("text/csv").error().What(), "request Content-Type isn't multipart/form-data");
  EXPECT_EQ(FormReader::Open("").error().What(), "request Content-Type isn't multipart/form-data");
  EXPECT_EQ(FormReader::Open("multipart/form-data").error().What(), "no multipart boundary param in Content-Type");
  // A repeated boundary gets the wrong-type message, not the missing-boundary one.
  EXPECT_EQ(FormReader::Open("multipart/form-data; boundary=a; boundary=b").error().What(),
            "request Content-Type isn't multipart/form-data");
}

}  // namespace
}  // namespace velqor::campaign
