// Decodes and encodes a realistic mix of stanzas with the node codec and, in the same
// run, parses and serialises protobuf mirrors of the same trees padded to the same
// byte size; prints the codec/protobuf time ratios at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "codec_bench.pb.h"
#include "corvimbel/binary/codec.h"
#include "corvimbel/binary/token/token.h"

namespace {

using corvimbel::binary::Bytes;
using corvimbel::binary::Node;
using corvimbel::binary::Value;
using corvimbel::types::JID;

// Fills n bytes from a linear congruential generator, so every run works on the same payloads. The
// unsigned arithmetic wraps by design, and bits 16 to 23 of the state are taken because the low
// bits of such a generator repeat after short periods. Seed 0 starts at x = 1, steps to 1103527590
// and gives 198 as its first byte.
Bytes Filler(size_t n, uint8_t seed) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : b) {
    x = x * 1103515245u + 12345u;
    c = uint8_t(x >> 16);
  }
  return b;
}

// User(3) is "919876543213". The text is all digits and shorter than 20 characters, so the mirror
// stores it as an integer rather than as a string.
JID User(int i, uint16_t device = 0) {
  return JID{"9198765" + std::to_string(43210 + i), 0, device, 0, corvimbel::types::DefaultUserServer};
}

std::vector<Node> Stanzas() {
  std::vector<Node> mix;
  // An outgoing text message fanned out to three devices, with the sender's identity.
  std::vector<Node> participants;
  // The device number is also the filler's seed, so the three encrypted payloads differ.
  for (uint16_t d : {0, 2, 5}) {
    participants.push_back(
        Node{"to",
             {{"jid", User(1, d)}},
             std::vector<Node>{Node{"enc", {{"v", "2"}, {"type", "pkmsg"}}, Filler(220, uint8_t(d))}}});
  }
  mix.push_back(Node{"message",
                     {{"id", "3EB0C4D2A1F9E8B7C6D5"}, {"to", User(1)}, {"type", "text"}, {"t", "1702640000"}},
                     std::vector<Node>{
                         Node{"participants", {}, std::move(participants)},
                         Node{"device-identity", {}, Filler(140, 9)},
                     }});
  // Receipts and acks, the most frequent incoming stanzas.
  for (int i = 0; i < 4; ++i) {
    // Even values of i give an empty type, which Mirror leaves out of the protobuf message; odd
    // ones give "read". The id comes to 20 hex digits, which MirrorValue packs into 10 bytes.
    mix.push_back(Node{"receipt",
                       {{"id", "3EB0C4D2A1F9E8B7C6D" + std::to_string(i)},
                        {"from", User(i, 2)},
                        {"type", i % 2 ? "read" : ""},
                        {"t", std::to_string(1702640001 + i)}},
                       {}});
    mix.push_back(
        Node{"ack", {{"class", "receipt"}, {"id", "3EB0C4D2A1F9E8B7C6D" + std::to_string(i)}, {"from", User(i)}}, {}});
  }
  // An incoming message from a group participant.
  mix.push_back(Node{"message",
                     {{"id", "ABCDEF0123456789"},
                      {"from", JID{"120363025246125486", 0, 0, 0, corvimbel::types::GroupServer}},
                      {"participant", JID{"94813376110792", 0, 0, 0, "lid"}},
                      {"notify", "Ravi Traders"},
                      {"type", "text"},
                      {"t", "1702640100"}},
                     std::vector<Node>{Node{"enc", {{"v", "2"}, {"type", "skmsg"}}, Filler(96, 3)}}});
  // A device-list query result for 25 users.
  std::vector<Node> users;
  users.reserve(25);
  for (int i = 0; i < 25; ++i) {
    users.push_back(Node{
        "user",
        {{"jid", User(i)}},
        std::vector<Node>{Node{
            "devices",
            {},
            std::vector<Node>{
                Node{"device-list",
                     {},
                     std::vector<Node>{Node{"device", {{"id", "0"}}, {}},
                                       Node{"device", {{"id", std::to_string(i % 7 + 1)}, {"key-index", "1"}}, {}}}},
                Node{"key-index-list", {{"ts", "1702600000"}}, Filler(24, uint8_t(i))}}}}});
  }
  // The sender has a server but no user, so its mirror sets neither user field. The id contains a
  // dot and a dash and therefore stays text.
  mix.push_back(
      Node{"iq",
           {{"from", JID{"", 0, 0, 0, corvimbel::types::DefaultUserServer}}, {"id", "1234.5678-9"}, {"type", "result"}},
           std::vector<Node>{Node{
               "usync",
               {{"sid", "1702640000-1"}, {"index", "0"}, {"last", "true"}, {"mode", "query"}, {"context", "message"}},
               std::vector<Node>{Node{"list", {}, std::move(users)}}}}});
  // Presence and a notification.
  mix.push_back(Node{"chatstate", {{"from", User(3)}}, std::vector<Node>{Node{"composing", {}, {}}}});
  mix.push_back(Node{"notification",
                     {{"from", JID{"", 0, 0, 0, corvimbel::types::DefaultUserServer}},
                      {"type", "encrypt"},
                      {"id", "2468013579"},
                      {"t", "1702640200"}},
                     std::vector<Node>{Node{"count", {{"value", "5"}}, {}}}});
  return mix;
}

// Turns a tag, key or server name into an integer, so the mirror does not spell out names. Strings
// without a token get a hash-based number from 2000 to 101999; it only has to be a plausible
// integer, since nothing here maps it back.
uint32_t Code(const std::string& s) {
  int code = corvimbel::binary::token::LookupToken(s);
  return code >= 0 ? uint32_t(code) : uint32_t(std::hash<std::string>()(s) % 100000 + 2000);
}

// Accepts only text that an integer can reproduce exactly. "0" passes, but "007" does not, as its
// zeros would be lost. The limit of 19 digits keeps std::stoull from overflowing, because
// 9999999999999999999 is still below 2^64.
bool Numeric(const std::string& s) {
  if (s.empty() || s.size() > 19 || (s[0] == '0' && s.size() > 1)) return false;
  return s.find_first_not_of("0123456789") == std::string::npos;
}

// Only upper-case digits count, since packed bytes could not tell "ab" from "AB", and an odd count
// would leave half a byte over.
bool EvenHex(const std::string& s) {
  return !s.empty() && s.size() % 2 == 0 && s.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

void MirrorValue(const Value& v, codecbench::Attr& a) {
  if (const JID* j = v.AsJID()) {
    auto* pj = a.mutable_jid();
    if (Numeric(j->User))
      pj->set_user(std::stoull(j->User));
    else if (!j->User.empty())
      pj->set_user_text(j->User);
    pj->set_device(j->Device);
    pj->set_server(Code(j->Server));
    return;
  }
  std::string text = v.Text();
  // The order matters: "1702640000" also passes EvenHex, but goes out as a number. Text such as
  // "00" fails Numeric for its leading zero and is packed as one byte.
  if (Numeric(text)) {
    a.set_number(std::stoull(text));
  } else if (EvenHex(text)) {
    std::string packed;
    // Each pair of digits becomes one byte: "3EB0" gives 0x3E, then 0xB0.
    for (size_t i = 0; i < text.size(); i += 2) packed += char(std::stoi(text.substr(i, 2), nullptr, 16));
    a.set_packed(packed);
  } else {
    a.set_text(text);
  }
}

// Copies the tree depth first, keeping the order of attributes and children. Bytes and string
// content share one field of the mirror.
void Mirror(const Node& n, codecbench::Elem& e) {
  e.set_tag(Code(n.Tag));
  for (const auto& [k, v] : n.Attrs) {
    if (v.IsAbsent() || (v.AsString() && v.AsString()->empty())) continue;
    auto* a = e.add_attrs();
    a->set_key(Code(k));
    MirrorValue(v, *a);
  }
  if (const Bytes* b = n.Content.AsBytes()) e.set_content(std::string(b->begin(), b->end()));
  if (const std::string* s = n.Content.AsString()) e.set_content(*s);
  for (const Node& c : n.GetChildren()) Mirror(c, *e.add_children());
}

// Searches the whole tree and never returns null. The strict comparison keeps the first element on
// a tie, so an element without content comes back only when no content is left anywhere, which is
// what MatchSize tests to stop.
codecbench::Elem* LargestContent(codecbench::Elem& e) {
  codecbench::Elem* best = &e;
  for (auto& c : *e.mutable_children()) {
    codecbench::Elem* l = LargestContent(c);
    if (l->content().size() > best->content().size()) best = l;
  }
  return best;
}

// Brings the mirror to exactly the node's byte size: byte contents are shortened when
// the mirror is larger, padding is added when it is smaller.
void MatchSize(codecbench::Elem& e, size_t target) {
  // The size is measured again each round, because shortening a content can also shorten the
  // length prefixes around it. With 30 bytes too many, a content of 220 is cut to 190; if the
  // excess is larger than the content, that content is emptied and the next round takes the next
  // largest.
  for (int guard = 0; guard < 64 && e.ByteSizeLong() > target; ++guard) {
    codecbench::Elem* l = LargestContent(e);
    if (l->content().empty()) break;
    size_t excess = e.ByteSizeLong() - target;
    l->mutable_content()->resize(l->content().size() - std::min(excess, l->content().size()));
  }
  size_t pad = 0;
  while (e.ByteSizeLong() < target) {
    e.set_pad(std::string(++pad, 'p'));
    if (e.ByteSizeLong() > target) {  // a length byte grew: one less
      // Growing the pad from 127 to 128 bytes adds two bytes, as its length then needs a second
      // one, so the target can be stepped over. Going back one leaves the mirror slightly under
      // the target instead of above it.
      e.set_pad(std::string(--pad, 'p'));
      break;
    }
  }
}

// The three vectors run in parallel: index i is the same stanza as a tree, as node bytes and as
// its mirror.
struct Fixture {
  std::vector<Node> nodes;
  std::vector<Bytes> wire;         // node bytes without the flag byte
  std::vector<std::string> proto;  // protobuf mirrors padded to the same size
  size_t total = 0;

  Fixture() : nodes(Stanzas()) {
    for (const Node& n : nodes) {
      Bytes b = *corvimbel::binary::Marshal(n);
      // The flag byte goes before the size is taken, so the mirror is matched to the bytes that
      // Unmarshal is given.
      b.erase(b.begin());
      codecbench::Elem e;
      Mirror(n, e);
      MatchSize(e, b.size());
      total += b.size();
      wire.push_back(std::move(b));
      proto.push_back(e.SerializeAsString());
    }
  }
};

// Built on the first call and shared afterwards. The benchmarks call it before their timed loops,
// so building the stanzas is not measured.
const Fixture& F() {
  static const Fixture f;
  return f;
}

// One iteration decodes the whole mix. The decoded node is destroyed inside the loop, so freeing
// it is part of the measured time, as it is for the message in BM_ProtoParse.
void BM_NodeDecode(benchmark::State& state) {
  const auto& f = F();
  for (auto _ : state) {
    for (const Bytes& b : f.wire) {
      auto n = corvimbel::binary::Unmarshal(b);
      benchmark::DoNotOptimize(n);
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.total));
}

void BM_NodeEncode(benchmark::State& state) {
  const auto& f = F();
  for (auto _ : state) {
    for (const Node& n : f.nodes) {
      auto b = corvimbel::binary::Marshal(n);
      benchmark::DoNotOptimize(b);
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.total));
}

void BM_ProtoParse(benchmark::State& state) {
  const auto& f = F();
  // Summed from the mirrors themselves, since MatchSize may leave one a little short of its node.
  size_t total = 0;
  for (const auto& p : f.proto) total += p.size();
  for (auto _ : state) {
    for (const std::string& p : f.proto) {
      codecbench::Elem e;
      bool ok = e.ParseFromString(p);
      benchmark::DoNotOptimize(ok);
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
}

void BM_ProtoSerialize(benchmark::State& state) {
  const auto& f = F();
  // Parsed ahead of the timed loop, so that only serialising is measured.
  std::vector<codecbench::Elem> msgs(f.proto.size());
  size_t total = 0;
  for (size_t i = 0; i < f.proto.size(); ++i) {
    msgs[i].ParseFromString(f.proto[i]);
    total += f.proto[i].size();
  }
  for (auto _ : state) {
    for (const auto& m : msgs) {
      std::string out = m.SerializeAsString();
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
}

// RatioReporter looks the results up by these function names, so a renamed benchmark needs the
// same change in Finalize.
BENCHMARK(BM_NodeDecode);
BENCHMARK(BM_ProtoParse);
BENCHMARK(BM_NodeEncode);
BENCHMARK(BM_ProtoSerialize);

// Console output plus the two ratios the codec is held to.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // A single run reports its iteration result; with repetitions the median is taken, and other
      // aggregates such as the mean are passed over.
      if (r.run_type == Run::RT_Iteration || r.aggregate_name == "median") {
        times_[r.run_name.function_name] = r.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto& f = F();
    size_t proto_total = 0;
    for (const auto& p : f.proto) proto_total += p.size();
    std::printf("\nstanza mix: %zu stanzas, %zu bytes as nodes, %zu bytes as protobuf\n", f.nodes.size(), f.total,
                proto_total);
    Ratio("decode / protobuf parse", "BM_NodeDecode", "BM_ProtoParse");
    Ratio("encode / protobuf serialise", "BM_NodeEncode", "BM_ProtoSerialize");
  }

 private:
  void Ratio(const char* label, const std::string& a, const std::string& b) {
    // A benchmark left out by a filter has no entry, and its ratio is then skipped. Checking with
    // contains first also keeps operator[] from inserting a zero.
    if (!times_.contains(a) || !times_.contains(b) || times_[b] == 0) return;
    std::printf("%-28s %.2fx in CPU time (aim: at most 2x)\n", label, times_[a] / times_[b]);
  }
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // Without options: repeated, interleaved runs and their medians, so that a busy
  // machine disturbs both sides alike.
  std::vector<char*> args(argv, argv + argc);
  static char reps[] = "--benchmark_repetitions=7", interleave[] = "--benchmark_enable_random_interleaving=true",
              aggregates[] = "--benchmark_report_aggregates_only=true";
  if (argc == 1) args.insert(args.end(), {reps, interleave, aggregates});
  // Taken only after the insertion, which may move the vector's storage.
  argc = int(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the options it knows from argv, so whatever remains is a mistake and
  // ends the program with status 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
