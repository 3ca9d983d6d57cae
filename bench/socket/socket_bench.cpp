// Frames through the Noise transport (seal, frame, hand to the connection; and
// the read side: reassemble, open in place, hand to the frame handler) against raw
// AES-256-GCM through OpenSSL on buffers of the same sizes. The connection is a
// memory stand-in, so the numbers are the transport's own cost, not the network's.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <condition_variable>
#include <mutex>
#include <vector>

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

// A batch of sealed frames per iteration, read by a fresh transport: the pump
// reassembles, the consumer opens in place and calls the handler.
void BM_NoiseReceiveFrame(benchmark::State& state) {
  constexpr int kBatch = 64;
  size_t n = static_cast<size_t>(state.range(0));
  auto cipher = gcm::Prepare(kKey).value();
  std::vector<std::vector<uint8_t>> messages;
  for (int i = 0; i < kBatch; i++) {
    auto sealed = cipher->Seal(GenerateIV(static_cast<uint32_t>(i)), std::vector<uint8_t>(n, 7)).value();
    std::vector<uint8_t> m = {static_cast<uint8_t>(sealed.size() >> 16), static_cast<uint8_t>(sealed.size() >> 8),
                              static_cast<uint8_t>(sealed.size())};
    m.insert(m.end(), sealed.begin(), sealed.end());
    messages.push_back(std::move(m));
  }
  for (auto _ : state) {
    // Fresh copies each round (opening in place consumes them), made outside the
    // measurement: filling new pages is the allocator's cost, not the transport's.
    state.PauseTiming();
    std::vector<std::vector<uint8_t>> batch = messages;
    state.ResumeTiming();
    auto mem = std::make_shared<MemoryConn>();
    auto fs = NewFrameSocket(base::Logger());
    fs->Dial = MemoryConn::DialTo(mem);
    (void)fs->Connect(base::Context::Background());
    std::mutex mu;
    std::condition_variable cv;
    int got = 0;
    auto ns = NewNoiseSocket(
        fs, cipher, cipher,
        [&](const base::Context&, Frame f) {
          benchmark::DoNotOptimize(f.data());
          std::lock_guard<std::mutex> g(mu);
          if (++got == kBatch) cv.notify_all();
        },
        nullptr);
    for (auto& m : batch) mem->Push(std::move(m));
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return got == kBatch; });
    lk.unlock();
    ns->Stop(true, false);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<int64_t>(n));
}
// Real time includes the thread hand-overs (pump to consumer), which on a busy
// machine cost more than the decryption; process CPU time shows the work itself.
BENCHMARK(BM_NoiseReceiveFrame)->Apply(Sizes)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
