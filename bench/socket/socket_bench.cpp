// Frames through the Noise transport (seal, frame, hand to the connection; and
// the read side: reassemble, open in place, hand to the frame handler) against raw
// AES-256-GCM through OpenSSL on buffers of the same sizes, with each transport
// figure printed as a share of its baseline at the end. The connection is a
// memory stand-in, so the numbers are the transport's own cost, not the network's.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "corvimbel/socket/memory_conn.h"
#include "corvimbel/socket/noise_socket.h"
#include "corvimbel/util/gcmutil/gcmutil.h"

namespace {

using namespace corvimbel::socket;
namespace gcm = corvimbel::util::gcmutil;

const std::vector<uint8_t> kKey(32, 0x42);

void Sizes(benchmark::internal::Benchmark* b) {
  for (int n : {64, 1024, 16 << 10, 64 << 10}) b->Arg(n);
}

void BM_RawAESGCMSeal(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> in(n, 7), out(n + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, kKey.data(), nullptr);
  uint32_t counter = 0;
  for (auto _ : state) {
    auto iv = GenerateIV(counter++);
    int len = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data());
    EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(n));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + n);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_RawAESGCMSeal)->Apply(Sizes);

void BM_RawAESGCMOpen(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  auto cipher = gcm::Prepare(kKey).value();
  auto iv = GenerateIV(0);
  auto sealed = cipher->Seal(iv, std::vector<uint8_t>(n, 7)).value();
  std::vector<uint8_t> out(n);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, kKey.data(), nullptr);
  for (auto _ : state) {
    int len = 0;
    EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data());
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, sealed.data() + n);
    EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), static_cast<int>(n));
    if (EVP_DecryptFinal_ex(ctx, out.data() + n, &len) != 1) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_RawAESGCMOpen)->Apply(Sizes);

void BM_NoiseSendFrame(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  auto mem = std::make_shared<MemoryConn>();
  auto fs = NewFrameSocket(base::Logger());
  fs->Dial = MemoryConn::DialTo(mem);
  if (!fs->Connect(base::Context::Background())) return state.SkipWithError("connect failed");
  auto ns = NewNoiseSocket(fs, gcm::Prepare(kKey).value(), gcm::Prepare(kKey).value(), nullptr, nullptr);
  std::vector<uint8_t> plain(n, 7);
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    if (!ns->SendFrame(ctx, plain)) state.SkipWithError("send failed");
  }
  ns->Stop(true, false);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_NoiseSendFrame)->Apply(Sizes);

constexpr int kBatch = 64;

// Keeps the calling thread, and the threads it starts meanwhile, on the CPU it runs on,
// until the guard goes. The memory connection hands the transport buffers that the
// benchmark's thread wrote, so on two CPUs the read pump would also pay for moving every
// frame between caches, which a real socket read (copied by the kernel on the reading
// CPU) does not and the raw baseline, reading what it just wrote, never does. On one
// CPU the figure is the transport's own cost, each wake-up of the pump included.
class OneCPU {
 public:
  OneCPU() {
    if (sched_getaffinity(0, sizeof before_, &before_) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~OneCPU() {
    if (pinned_) (void)sched_setaffinity(0, sizeof before_, &before_);
  }
  OneCPU(const OneCPU&) = delete;
  OneCPU& operator=(const OneCPU&) = delete;

 private:
  cpu_set_t before_;
  bool pinned_ = false;
};

// kBatch sealed frames with the counters from first on, each ready to be read: the
// three-byte length and the ciphertext with its tag.
std::vector<std::vector<uint8_t>> SealedBatch(const gcm::Cipher& cipher, size_t n, uint32_t first) {
  std::vector<std::vector<uint8_t>> out;
  out.reserve(kBatch);
  std::vector<uint8_t> plain(n, 7);
  for (int i = 0; i < kBatch; i++) {
    std::vector<uint8_t> m(FrameLengthSize + n + 16);
    m[0] = static_cast<uint8_t>((n + 16) >> 16);
    m[1] = static_cast<uint8_t>((n + 16) >> 8);
    m[2] = static_cast<uint8_t>(n + 16);
    auto iv = GenerateIV(first + static_cast<uint32_t>(i));
    (void)cipher.SealTo(std::span<uint8_t>(m).subspan(FrameLengthSize), iv, plain);
    out.push_back(std::move(m));
  }
  return out;
}

// The baseline of the read side: the same batch of frames, in buffers of the same
// sizes written just before (as the network's would be), opened in place.
void BM_RawAESGCMOpenBatch(benchmark::State& state) {
  OneCPU pin;
  size_t n = static_cast<size_t>(state.range(0));
  auto cipher = gcm::Prepare(kKey).value();
  const auto sealed = SealedBatch(*cipher, n, 0);
  auto batch = sealed;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, kKey.data(), nullptr);
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kBatch; i++) std::copy(sealed[i].begin(), sealed[i].end(), batch[i].begin());
    state.ResumeTiming();
    for (int i = 0; i < kBatch; i++) {
      uint8_t* frame = batch[i].data() + FrameLengthSize;
      auto iv = GenerateIV(static_cast<uint32_t>(i));
      int len = 0;
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data());
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, frame + n);
      EVP_DecryptUpdate(ctx, frame, &len, frame, static_cast<int>(n));
      if (EVP_DecryptFinal_ex(ctx, frame + n, &len) != 1) state.SkipWithError("open failed");
      benchmark::DoNotOptimize(frame);
    }
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<int64_t>(n));
}
BENCHMARK(BM_RawAESGCMOpenBatch)->Apply(Sizes)->UseRealTime();

// The same batch through one transport that lives for the whole run: the read pump
// reassembles each message, opens the frame in place and calls the handler. Between rounds, outside the measurement,
// each frame is sealed again in its own buffer with the transport's next counter, so both sides work on the same memory
// and nothing is allocated or faulted in per round.
void BM_NoiseReceiveFrame(benchmark::State& state) {
  OneCPU pin;  // before the transport starts, so its read pump shares the CPU
  size_t n = static_cast<size_t>(state.range(0));
  auto cipher = gcm::Prepare(kKey).value();
  auto mem = std::make_shared<MemoryConn>();
  auto fs = NewFrameSocket(base::Logger());
  fs->Dial = MemoryConn::DialTo(mem);
  if (!fs->Connect(base::Context::Background())) return state.SkipWithError("connect failed");
  base::Mutex mu;
  std::condition_variable cv;
  int64_t got = 0;
  auto ns = NewNoiseSocket(
      fs, cipher, cipher,
      [&](const base::Context&, Frame f) {
        benchmark::DoNotOptimize(f.data());
        base::MutexLock g(mu);
        if (++got % kBatch == 0) cv.notify_all();
      },
      nullptr);
  std::vector<std::shared_ptr<std::vector<uint8_t>>> batch;
  for (auto& m : SealedBatch(*cipher, n, 0)) batch.push_back(std::make_shared<std::vector<uint8_t>>(std::move(m)));
  uint32_t counter = 0;
  int64_t want = 0;
  for (auto _ : state) {
    if (counter > 0) {
      state.PauseTiming();
      for (int i = 0; i < kBatch; i++) {
        // The buffer holds the plaintext the last round opened in place.
        auto frame = std::span<uint8_t>(*batch[i]).subspan(FrameLengthSize);
        if (!cipher->SealTo(frame, GenerateIV(counter + static_cast<uint32_t>(i)), frame.first(n))) {
          state.SkipWithError("seal failed");
        }
      }
      state.ResumeTiming();
    }
    counter += kBatch;
    want += kBatch;
    for (auto& m : batch) mem->Push(m);
    base::MutexLock lk(mu);
    cv.wait(lk.Native(), [&]() REQUIRES(mu) { return got == want; });
  }
  ns->Stop(true, false);
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<int64_t>(n));
}
// Real time: waking the read pump for each batch is part of the cost.
BENCHMARK(BM_NoiseReceiveFrame)->Apply(Sizes)->UseRealTime();

// Prints each transport figure as a share of its raw baseline of the same run: the
// median of the repetitions when there are several (one slow repetition on a shared
// machine then does not decide the figure), else the one run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type != Run::RT_Iteration && !median) continue;
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      // The aggregate's name carries "_median"; file it under the run's own name.
      std::string name = r.run_name.str();
      if (median) {
        medians_[name] = it->second;
      } else {
        rates_[name] = it->second;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto& out = GetOutputStream();
    out << "\nTransport throughput as a share of raw AES-256-GCM (same run):\n";
    for (const char* size : {"64", "1024", "16384", "65536"}) {
      Line(out, "send   ", "BM_NoiseSendFrame/", "BM_RawAESGCMSeal/", size);
      Line(out, "receive", "BM_NoiseReceiveFrame/", "BM_RawAESGCMOpenBatch/", size);
    }
  }

 private:
  void Line(std::ostream& out, const char* what, const std::string& noise, const std::string& raw,
            const std::string& size) {
    auto a = Find(noise + size);
    auto b = Find(raw + size);
    if (!a || !b || *b <= 0) return;
    char buf[128];
    std::snprintf(buf, sizeof buf, "  %s %6s bytes: %.2f\n", what, size.c_str(), *a / *b);
    out << buf;
  }
  std::optional<double> Find(const std::string& prefix) const {
    for (const auto* table : {&medians_, &rates_}) {
      for (const auto& [name, rate] : *table) {
        // The name may carry suffixes such as "/real_time".
        if (name == prefix || name.rfind(prefix + "/", 0) == 0) return rate;
      }
    }
    return std::nullopt;
  }
  std::map<std::string, double> rates_, medians_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  // Five repetitions unless the caller chooses: the ratios use their medians.
  std::string reps = "--benchmark_repetitions=5";
  bool chosen = std::any_of(args.begin(), args.end(),
                            [](const char* a) { return std::string_view(a).starts_with("--benchmark_repetitions"); });
  if (!chosen) args.push_back(reps.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
