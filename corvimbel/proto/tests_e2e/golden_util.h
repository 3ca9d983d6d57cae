// Shared helpers of the end-to-end schema tests: hex text, and Debian's protoc run over
// our own .proto files as a second, independent reader of the bytes we produce.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "corvimbel/proto/protoutil.h"

namespace corvimbel::proto::e2etest {

inline std::string Hex(std::string_view b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Hex text to bytes; spaces are ignored so goldens can be grouped by field.
inline std::string Unhex(std::string_view h) {
  std::string digits;
  for (char c : h)
    if (c != ' ') digits.push_back(c);
  auto val = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string out;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<char>(val(digits[i]) * 16 + val(digits[i + 1])));
  return out;
}

// protoc, rooted at our schema folder, run over the bytes; gives what it prints.
inline std::string Protoc(const std::string& args, std::string_view input) {
  char path[] = "/tmp/corvimbel_e2e_golden_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "mkstemp failed";
  FILE* f = fdopen(fd, "wb");
  fwrite(input.data(), 1, input.size(), f);
  fclose(f);
  std::string cmd = std::string(CORVIMBEL_PROTOC) + " -I " + CORVIMBEL_PROTO_ROOT + " " + args + " < " + path + " 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  std::remove(path);
  return out;
}

inline std::string DecodeByName(const google::protobuf::Message& m, std::string_view bytes) {
  return Protoc("--decode=" + m.GetDescriptor()->full_name() + " " + m.GetDescriptor()->file()->name(), bytes);
}
inline std::string DecodeRaw(std::string_view bytes) { return Protoc("--decode_raw", bytes); }

inline std::string TextOf(const google::protobuf::Message& m) {
  std::string s;
  google::protobuf::TextFormat::PrintToString(m, &s);
  return s;
}

// One golden encoding: how the message is built, its exact bytes (hex, spaces allowed),
// and a few lines that protoc --decode_raw must print for them (by field number).
struct Golden {
  std::string what;
  std::function<std::unique_ptr<google::protobuf::Message>()> build;
  std::string hex;
  std::vector<std::string> raw;
};

template <class M>
std::function<std::unique_ptr<google::protobuf::Message>()> Build(std::function<void(M&)> fill) {
  return [fill] {
    auto m = std::make_unique<M>();
    fill(*m);
    return std::unique_ptr<google::protobuf::Message>(std::move(m));
  };
}

// For each golden: the built message serialises to exactly the bytes; the bytes parse
// to the same message and serialise to the same bytes again; protoc, reading the bytes
// with our .proto file, sees the same fields and values as the generated code does;
// and protoc's by-number view shows the expected lines.
inline void CheckGoldens(const std::vector<Golden>& goldens) {
  for (const Golden& g : goldens) {
    SCOPED_TRACE(g.what);
    auto m = g.build();
    auto out = Marshal(*m);
    ASSERT_TRUE(out) << out.error().What();
    EXPECT_EQ(Hex(*out), Hex(Unhex(g.hex)));
    std::unique_ptr<google::protobuf::Message> back(m->New());
    auto st = Unmarshal(Unhex(g.hex), back.get());
    ASSERT_TRUE(st) << st.error().What();
    EXPECT_EQ(TextOf(*back), TextOf(*m));
    EXPECT_EQ(Hex(Marshal(*back).value()), Hex(Unhex(g.hex)));
    EXPECT_EQ(DecodeByName(*m, *out), TextOf(*back));
    if (g.raw.empty()) continue;
    std::string raw = DecodeRaw(*out);
    for (const auto& line : g.raw) EXPECT_THAT(raw, ::testing::HasSubstr(line)) << raw;
  }
}

}  // namespace corvimbel::proto::e2etest
