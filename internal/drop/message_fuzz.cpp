// libFuzzer entry: drop message files as TallyPrime's add-on (or anything else that can
// write to the inbox) leaves them. Parse must return a message or an error for any bytes;
// every text of a message is UTF-8 whatever the file's encoding; and a message that
// parses, written back as a named UTF-8 file, parses to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/charset.h"
#include "base/json.h"
#include "base/strings.h"
#include "internal/drop/message.h"

using namespace velqor;

namespace {

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    char32_t r = base::DecodeRune(s, i, len);
    if (r == 0xFFFD && len <= 1 && !s.substr(i).starts_with("\xEF\xBF\xBD")) return false;
    i += len == 0 ? 1 : len;
  }
  return true;
}

std::string list(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); i++) out += (i ? "," : "") + base::QuoteJSON(v[i]);
  return out + "]";
}

std::string named(const drop::DropMessage& m) {
  return "{\"Sender\":" + base::QuoteJSON(m.Sender) + ",\"Recipients\":" + list(m.Recipients) +
         ",\"Text\":" + base::QuoteJSON(m.Text) + ",\"Attachments\":" + list(m.Attachments) +
         ",\"VoucherType\":" + base::QuoteJSON(m.VoucherType) + ",\"VoucherID\":" + base::QuoteJSON(m.VoucherID) +
         ",\"CompanyGUID\":" + base::QuoteJSON(m.CompanyGUID) + ",\"CompanyName\":" + base::QuoteJSON(m.CompanyName) +
         ",\"Key\":" + base::QuoteJSON(m.Key) + ",\"Force\":" + (m.Force ? "true" : "false") + "}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)base::DecodeWindowsText(bytes);
  auto m = drop::Parse(bytes);
  if (!m) return 0;
  for (const auto* list : {&m->Recipients, &m->Attachments}) {
    for (const auto& s : *list) {
      if (!validUTF8(s)) abort();
    }
  }
  for (const auto* s :
       {&m->Sender, &m->Text, &m->VoucherType, &m->VoucherID, &m->CompanyGUID, &m->CompanyName, &m->Key}) {
    if (!validUTF8(*s)) abort();
  }
  std::string again = named(*m);
  auto m2 = drop::Parse(again);
  if (!m2 || !(*m2 == *m)) abort();
  return 0;
}
