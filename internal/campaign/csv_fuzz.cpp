// libFuzzer entry: campaign CSV files as users upload them. The first byte picks the
// delimiter, the rest is the file. Reading must end for any bytes, and the records,
// written back with every field quoted, read back the same (but for a CR before a line
// end inside a field, which reading always folds into the line end).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/campaign/csv.h"

using velqor::campaign::CsvReader;

namespace {

std::vector<std::vector<std::string>> readAll(std::string_view data, char delim) {
  CsvReader r(data, delim);
  std::vector<std::vector<std::string>> out;
  std::vector<std::string> f;
  int line = 0, last = 0;
  while (r.Next(f, line)) {
    if (line <= last) abort();  // each record starts on a later line
    last = line;
    out.push_back(f);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr char kDelims[] = {',', ';', '\t', '|'};
  char delim = kDelims[data[0] % 4];
  auto records = readAll(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), delim);
  std::string again;
  for (const auto& rec : records) {
    for (size_t i = 0; i < rec.size(); i++) {
      if (i) again += delim;
      again += '"';
      for (char c : rec[i]) {
        if (c == '"') again += '"';
        again += c;
      }
      again += '"';
    }
    again += '\n';
  }
  for (auto& rec : records) {
    for (auto& f : rec) {
      for (size_t at = f.find("\r\n"); at != std::string::npos; at = f.find("\r\n", at + 1)) f.erase(at, 1);
    }
  }
  if (readAll(again, delim) != records) abort();
  return 0;
}
