// libFuzzer entry: multipart uploads. The first byte sets the size of the pieces the
// body is fed in, the first line after it is the Content-Type, the rest the body. The
// reader must end for any bytes, and what it reports must not depend on how the body
// was cut into pieces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/campaign/multipart.h"

using velqor::campaign::FormReader;

namespace {

struct Seen {
  std::vector<std::string> events;  // parts, their bytes and ends, in order
  bool ended = false;
  std::string err;
  bool operator==(const Seen&) const = default;
};

Seen read(std::string_view content_type, std::string_view body, size_t piece) {
  Seen s;
  auto form = FormReader::Open(content_type);
  if (!form) {
    s.err = form.error().What();
    return s;
  }
  form->OnPart = [&](const FormReader::Part& p) {
    s.events.push_back("part " + p.name + "\n" + p.file_name);
    s.events.emplace_back();
    return FormReader::Take::Data;
  };
  form->OnData = [&](std::string_view d) {
    s.events.back().append(d);
    return true;
  };
  form->OnPartEnd = [&] {
    s.events.push_back("end");
    return true;
  };
  for (size_t i = 0; i < body.size(); i += piece) {
    if (!form->Feed(body.substr(i, piece))) break;
  }
  form->Finish();
  s.ended = form->Ended();
  s.err = form->Err();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = data[0] % 61 + 1;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t nl = rest.find('\n');
  if (nl == std::string_view::npos) return 0;
  std::string_view content_type = rest.substr(0, nl), body = rest.substr(nl + 1);
  Seen whole = read(content_type, body, body.size() + 1);
  Seen cut = read(content_type, body, piece);
  if (!(whole == cut)) abort();
  return 0;
}
