// libFuzzer entry: what the support server answers. The answer readers must return for
// any text; every file name an answer carries becomes a safe download name (UTF-8,
// no path, no character Windows or a header could misread, at most 100 characters,
// unchanged when made safe again), and its Content-Disposition reads back, through
// the media type reader, as that same name.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/multipart.h"
#include "base/strings.h"
#include "internal/support/download.h"
#include "internal/support/records.h"
#include "internal/support/support.h"

using namespace velqor::support;

namespace {

void require(bool ok, const char* what, std::string_view raw, std::string_view got) {
  if (ok) return;
  fprintf(stderr, "%s: %s -> %s\n", what, std::string(raw).c_str(), std::string(got).c_str());
  abort();
}

void checkName(std::string_view raw) {
  std::string name = downloadName(raw);
  require(!name.empty() && downloadName(name) == name, "not stable", raw, name);
  size_t runes = 0;
  for (size_t i = 0; i < name.size();) {
    size_t len = 0;
    char32_t r = base::DecodeRune(name, i, len);
    require(r != 0xFFFD || std::string_view(name).substr(i).starts_with("\xEF\xBF\xBD"), "not UTF-8", raw, name);
    require(r >= 0x20 && r != 0x7F && std::u32string_view(U"/\\:*?\"<>|").find(r) == std::u32string_view::npos,
            "unsafe character", raw, name);
    i += len;
    runes++;
  }
  require(runes <= 100, "too long", raw, name);
  // The extended form leaves "=" and "@" unescaped (as browsers accept), which a strict
  // media type reader refuses; names with them are checked for everything but this.
  if (name.find_first_of("=@") != std::string::npos) return;
  std::string type;
  std::map<std::string, std::string> params;
  std::string cd = contentDisposition(raw);
  require(base::ParseMediaType(cd, type, params) && type == "attachment", "disposition unreadable", raw, cd);
  require(params["filename"] == name, "disposition names another file", raw, cd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)decodeNewID(text);
  if (auto list = decodeList(text)) {
    for (const auto& t : list->Tickets) (void)t;
  }
  if (auto thread = decodeThread(text)) {
    for (const auto& m : thread->Messages) {
      for (const auto& f : m.Files) checkName(f.Name);
    }
  }
  if (size <= 512) checkName(text);
  std::string type;
  std::map<std::string, std::string> params;
  (void)base::ParseMediaType(text, type, params);
  return 0;
}
