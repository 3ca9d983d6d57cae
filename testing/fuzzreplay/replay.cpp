// The test run's stand-in for libFuzzer: the same fuzz entry point, built by g++ with the
// sanitisers and linked with the package libraries the tests already built, runs once
// over every committed seed, as `<fuzzer> -runs=0 <seeds>` does. Searching for new
// inputs stays with the clang-built libFuzzer programs of `make fuzz`.
//
// It understands the options the seed runs pass (-max_len, -timeout, -rss_limit_mb,
// -malloc_limit_mb) the way libFuzzer applies them, and ignores the others. Files and
// folders (read recursively, in name order) are the inputs; the empty input runs first,
// as libFuzzer runs it. A failure names its input (aborts, time-outs, the memory limits
// and AddressSanitizer reports; UndefinedBehaviorSanitizer prints only its own report).
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <unistd.h>

extern "C" {
int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
__attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
// The sanitiser runtime's hooks (the program is always built with AddressSanitizer).
void __sanitizer_set_death_callback(void (*callback)(void));
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
}

namespace {

// What a report names; set before each input runs.
const char* g_current = "(empty input)";
size_t g_malloc_limit = 0;
bool g_running = false;
unsigned g_timeout = 0;

void Say(const char* a, const char* b = "", const char* c = "") {
  // Only async-signal-safe calls: this runs from signal handlers and the sanitiser's death.
  for (const char* s : {a, b, c}) {
    (void)!write(2, s, strlen(s));
  }
}

void OnDeath() { Say("fuzz replay: the failing input is ", g_current, "\n"); }

void OnSignal(int sig) {
  if (sig == SIGALRM) {
    Say("fuzz replay: timeout: an input ran longer than -timeout allows\n");
  }
  OnDeath();
  signal(sig, SIG_DFL);
  if (sig == SIGALRM) _exit(70);
  raise(sig);
}

void MallocHook(const volatile void*, size_t size) {
  if (g_running && g_malloc_limit && size > g_malloc_limit) {
    g_running = false;
    Say("fuzz replay: out-of-memory: one allocation above -malloc_limit_mb\n");
    OnDeath();
    _exit(71);
  }
}

void FreeHook(const volatile void*) {}

size_t Option(std::string_view arg, std::string_view name, size_t fallback) {
  std::string prefix = "-" + std::string(name) + "=";
  if (arg.substr(0, prefix.size()) != prefix) return fallback;
  return std::strtoull(std::string(arg.substr(prefix.size())).c_str(), nullptr, 10);
}

long PeakRssMb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  size_t max_len = 0;
  size_t rss_limit_mb = 2048;
  size_t malloc_limit_mb = 0;
  std::vector<std::filesystem::path> inputs;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("-")) {
      max_len = Option(arg, "max_len", max_len);
      g_timeout = unsigned(Option(arg, "timeout", g_timeout));
      rss_limit_mb = Option(arg, "rss_limit_mb", rss_limit_mb);
      malloc_limit_mb = Option(arg, "malloc_limit_mb", malloc_limit_mb);
      continue;
    }
    std::error_code ec;
    if (std::filesystem::is_directory(arg, ec)) {
      std::vector<std::filesystem::path> found;
      for (auto it = std::filesystem::recursive_directory_iterator(arg, ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec)) found.push_back(it->path());
      }
      std::sort(found.begin(), found.end());
      inputs.insert(inputs.end(), found.begin(), found.end());
    } else if (std::filesystem::is_regular_file(arg, ec)) {
      inputs.emplace_back(arg);
    } else {
      std::fprintf(stderr, "fuzz replay: no such input: %s\n", argv[i]);
      return 1;
    }
  }
  // As in libFuzzer, the allocation limit defaults to the memory limit.
  g_malloc_limit = (malloc_limit_mb ? malloc_limit_mb : rss_limit_mb) << 20;
  __sanitizer_set_death_callback(OnDeath);
  __sanitizer_install_malloc_and_free_hooks(MallocHook, FreeHook);
  signal(SIGABRT, OnSignal);
  signal(SIGALRM, OnSignal);

  auto run = [&](const std::vector<uint8_t>& bytes) {
    // A copy of exactly the input's size (never a null pointer, even when empty), so
    // that a read past its end is caught.
    std::unique_ptr<uint8_t[]> data(new uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), data.get());
    alarm(g_timeout);
    g_running = true;
    LLVMFuzzerTestOneInput(data.get(), bytes.size());
    g_running = false;
    alarm(0);
    if (rss_limit_mb && size_t(PeakRssMb()) > rss_limit_mb) {
      std::fprintf(stderr, "fuzz replay: out-of-memory: %ld MB used, above -rss_limit_mb\n", PeakRssMb());
      OnDeath();
      std::exit(71);
    }
  };

  run({});
  for (const auto& path : inputs) {
    std::string name = path.string();
    g_current = name.c_str();
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      std::fprintf(stderr, "fuzz replay: cannot read %s\n", g_current);
      return 1;
    }
    if (max_len && bytes.size() > max_len) bytes.resize(max_len);
    run(bytes);
  }
  g_current = "(none)";
  std::fprintf(stderr, "fuzz replay: %zu inputs ran without a fault\n", inputs.size() + 1);
  return 0;
}
