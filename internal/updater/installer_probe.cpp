// A stand-in for a downloaded installer program: writes the arguments it was started
// with, one a line, to "args.txt" beside itself (whole, under a temporary name first),
// so a test sees how the updater started it.
#include <filesystem>
#include <fstream>
#include <system_error>

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  fs::path dir = fs::absolute(fs::path(argv[0])).parent_path();
  {
    std::ofstream out(dir / "args.txt.tmp", std::ios::binary | std::ios::trunc);
    for (int i = 1; i < argc; ++i) out << argv[i] << "\n";
  }
  std::error_code ec;
  fs::rename(dir / "args.txt.tmp", dir / "args.txt", ec);
  return ec ? 1 : 0;
}
