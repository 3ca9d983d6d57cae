// Shared helpers of the schema tests: hex text, and running Debian's protoc over our
// own .proto files as an independent decoder of the bytes we produce.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <functional>
#include <memory>
#include <vector>

#include <gmock/gmock.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "corvimbel/proto/protoutil.h"

namespace corvimbel::proto::golden {

inline std::string Hex(std::string_view b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

inline std::string Unhex(std::string_view h) {
  std::string out;
  auto val = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(val(h[i]) * 16 + val(h[i + 1])));
  return out;
}

// Runs protoc with the given arguments (rooted at our proto folder) on the bytes and
// returns what it prints (stdout and stderr).
inline std::string Protoc(const std::string& args, std::string_view input) {
  char path[] = "/tmp/corvimbel_proto_golden_XXXXXX";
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

// protoc --decode=<full message name> <file>
inline std::string Decode(const google::protobuf::Message& m, std::string_view bytes) {
  return Protoc("--decode=" + m.GetDescriptor()->full_name() + " " + m.GetDescriptor()->file()->name(), bytes);
}
inline std::string DecodeRaw(std::string_view bytes) { return Protoc("--decode_raw", bytes); }

// One golden encoding: the message as built, its exact bytes, and what protoc prints
// for them, by name (--decode against our .proto file) and by number (--decode_raw).
struct Golden {
  std::string what;
  std::function<std::unique_ptr<google::protobuf::Message>()> build;
  std::string hex;
  std::vector<std::string> decoded;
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

// Checks each golden: the bytes, a parse that gives the same message and the same
// bytes again, and protoc's independent reading of the bytes.
inline void CheckGoldens(const std::vector<Golden>& goldens) {
  for (const Golden& g : goldens) {
    SCOPED_TRACE(g.what);
    auto m = g.build();
    auto out = corvimbel::proto::Marshal(*m);
    ASSERT_TRUE(out) << out.error().What();
    EXPECT_EQ(Hex(*out), g.hex);
    std::unique_ptr<google::protobuf::Message> back(m->New());
    auto st = corvimbel::proto::Unmarshal(*out, back.get());
    ASSERT_TRUE(st) << st.error().What();
    EXPECT_EQ(corvimbel::proto::Text(*back), corvimbel::proto::Text(*m));
    EXPECT_EQ(Hex(corvimbel::proto::Marshal(*back).value()), g.hex);
    std::string dec = Decode(*m, *out);
    for (const auto& line : g.decoded) EXPECT_THAT(dec, ::testing::HasSubstr(line)) << dec;
    std::string raw = DecodeRaw(*out);
    for (const auto& line : g.raw) EXPECT_THAT(raw, ::testing::HasSubstr(line)) << raw;
  }
}

}  // namespace corvimbel::proto::golden
