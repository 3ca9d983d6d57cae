/*
 * Reads protobuf fields by name through reflection, so one accessor class serves many generated
 * message types that share no base. From checks the type with Offers and then keeps only the
 * pointer; the getters fetch later through Read. The other functions hold no state: they map a
 * type name to its key-derivation text, turn JSON into an enum number, and assemble outgoing
 * messages that own their contents.
 */
#include "corvimbel/proto/waE2E/helpers.h"

#include <array>
#include <charconv>
#include <utility>

#include <nlohmann/json.hpp>

namespace corvimbel::proto::waE2E {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// The type must match as well as the name: Read calls GetString, which protobuf reflection allows
// only on singular string or bytes fields and treats as a fatal error on others.
bool HasSingular(const Descriptor* d, const char* name, FieldDescriptor::Type type) {
  const FieldDescriptor* f = d->FindFieldByName(name);
  return f != nullptr && !f->is_repeated() && f->type() == type;
}

// The field's value, or empty when unset or when there is no message; the getter of an
// unset proto2 string/bytes field gives its (empty) default.
std::string Read(const Message* m, const char* name) {
  if (m == nullptr) return {};
  const FieldDescriptor* f = m->GetDescriptor()->FindFieldByName(name);
  if (f == nullptr) return {};
  return m->GetReflection()->GetString(*m, f);
}

}  // namespace

bool Downloadable::Offers(const Descriptor* d) {
  return d != nullptr && HasSingular(d, "directPath", FieldDescriptor::TYPE_STRING) &&
         HasSingular(d, "mediaKey", FieldDescriptor::TYPE_BYTES) &&
         HasSingular(d, "fileSHA256", FieldDescriptor::TYPE_BYTES) &&
         HasSingular(d, "fileEncSHA256", FieldDescriptor::TYPE_BYTES);
}

bool Downloadable::From(const Message* m, Downloadable* out) {
  // Null skips the type check and still succeeds, giving the absent record. The view borrows the
  // pointer, so the message must outlive it.
  if (m != nullptr && !Offers(m->GetDescriptor())) return false;
  out->m_ = m;
  return true;
}

std::string Downloadable::GetDirectPath() const { return Read(m_, "directPath"); }
std::string Downloadable::GetMediaKey() const { return Read(m_, "mediaKey"); }
std::string Downloadable::GetFileSHA256() const { return Read(m_, "fileSHA256"); }
std::string Downloadable::GetFileEncSHA256() const { return Read(m_, "fileEncSHA256"); }

bool EncryptedSecret::Offers(const Descriptor* d) {
  return d != nullptr && HasSingular(d, "encIV", FieldDescriptor::TYPE_BYTES) &&
         HasSingular(d, "encPayload", FieldDescriptor::TYPE_BYTES);
}

bool EncryptedSecret::From(const Message* m, EncryptedSecret* out) {
  if (m != nullptr && !Offers(m->GetDescriptor())) return false;
  out->m_ = m;
  return true;
}

std::string EncryptedSecret::GetEncIV() const { return Read(m_, "encIV"); }
std::string EncryptedSecret::GetEncPayload() const { return Read(m_, "encPayload"); }

std::string_view MediaTypeForSchemaName(std::string_view short_name) {
  // Names match exactly, without a package prefix. The views point at string literals, so a result
  // stays valid after the call.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kTable{{
      {"ImageMessage", "WhatsApp Image Keys"},
      {"AudioMessage", "WhatsApp Audio Keys"},
      {"VideoMessage", "WhatsApp Video Keys"},
      {"DocumentMessage", "WhatsApp Document Keys"},
      {"StickerMessage", "WhatsApp Image Keys"},
      {"StickerMetadata", "WhatsApp Image Keys"},
      {"StickerPackMessage", "WhatsApp Sticker Pack Keys"},
      {"HistorySyncNotification", "WhatsApp History Keys"},
      {"ExternalBlobReference", "WhatsApp App State Keys"},
  }};
  for (const auto& [name, type] : kTable)
    if (name == short_name) return type;
  return {};
}

// name() is the last part of the type's name; full_name() would carry the package and match no
// row.
std::string_view GetMediaType(const Message& m) { return MediaTypeForSchemaName(m.GetDescriptor()->name()); }

base::Result<int> UnmarshalEnumJSON(const google::protobuf::EnumDescriptor* e, std::string_view json) {
  std::string_view s = json;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  const std::string invalid_input = "invalid input for enum " + e->full_name() + ": " + std::string(json);
  if (!s.empty() && s.front() == '"') {
    // The name may carry JSON escapes.
    nlohmann::json v = nlohmann::json::parse(s, nullptr, /*allow_exceptions=*/false);
    // A parse failure gives a discarded value instead of an exception, and that is not a string
    // either, so an unclosed quote ends here.
    if (!v.is_string()) return base::Fail(invalid_input);
    const std::string name = v.get<std::string>();
    if (const auto* value = e->FindValueByName(name)) return value->number();
    return base::Fail("invalid value for enum " + e->full_name() + ": " + name);
  }
  // A JSON integer: an optional minus, then 0 or digits without a leading zero.
  std::string_view digits = s.substr(!s.empty() && s.front() == '-' ? 1 : 0);
  // from_chars alone would take 007, so the JSON form is checked first: 007 fails for its leading
  // zero, 1.5 and 1e3 fail in the loop below, and a lone minus or empty input leaves no digits.
  bool integer = !digits.empty() && (digits == "0" || (digits.front() >= '1' && digits.front() <= '9'));
  for (char c : digits) integer = integer && c >= '0' && c <= '9';
  int32_t n = 0;
  if (!integer) return base::Fail(invalid_input);
  // Parsing starts at s, sign included, so -2147483648 fits while 2147483648 is out of range.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || ptr != s.data() + s.size()) return base::Fail(invalid_input);
  return static_cast<int>(n);
}

WAWebProtobufsE2E::Message BuildTextMessage(std::string text) {
  WAWebProtobufsE2E::Message m;
  m.set_conversation(std::move(text));
  return m;
}

WAWebProtobufsE2E::Message BuildDocumentMessage(const UploadedFile& upload, std::string mimetype, std::string base_name,
                                                std::string caption) {
  WAWebProtobufsE2E::Message m;
  auto* doc = m.mutable_documentmessage();
  doc->set_url(upload.URL);
  doc->set_mimetype(std::move(mimetype));
  // Copied, because the same string is moved into the file name below; moving it here would leave
  // nothing reliable for that field.
  doc->set_title(base_name);
  doc->set_filesha256(upload.fileSHA256);
  doc->set_filelength(upload.fileLength);
  doc->set_mediakey(upload.mediaKey);
  doc->set_filename(std::move(base_name));
  doc->set_fileencsha256(upload.fileEncSHA256);
  doc->set_directpath(upload.directPath);
  // Calling the setter even with an empty string would mark the field as present.
  if (!caption.empty()) doc->set_caption(std::move(caption));
  return m;
}

WAWebProtobufsE2E::Message BuildOwnDeviceCopy(const WAWebProtobufsE2E::Message& msg, std::string destination_jid) {
  WAWebProtobufsE2E::Message copy;
  auto* dsm = copy.mutable_devicesentmessage();
  dsm->set_destinationjid(std::move(destination_jid));
  *dsm->mutable_message() = msg;
  // The nested message keeps its context info too. Without the test, the mutable call would create
  // an empty one at the top level.
  if (msg.has_messagecontextinfo()) *copy.mutable_messagecontextinfo() = msg.messagecontextinfo();
  return copy;
}

}  // namespace corvimbel::proto::waE2E
