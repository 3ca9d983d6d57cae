/*
 * Serialises and parses messages with a required-field check that accepts enum numbers the schema
 * does not list, which are looked up among a message's unknown fields. Marshal checks before it
 * writes; Unmarshal parses without the library's own check, then runs the same one as Marshal, and
 * clears the target if either step fails. The remaining helpers read enum values from messages or
 * JSON text and give index paths and a compressed form of descriptors, the latter cached behind a
 * mutex.
 */
#include "corvimbel/proto/protoutil.h"

#include <zlib.h>

#include <charconv>
#include <map>
#include <memory>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/unknown_field_set.h>

#include "base/mutex.h"

namespace corvimbel::proto {

using google::protobuf::Reflection;
using google::protobuf::UnknownField;
using google::protobuf::UnknownFieldSet;

const base::Error ErrInvalidWireFormat("proto: cannot parse invalid wire-format data");

namespace {

// Unlisted numbers of an enum field, in the order they were kept.
std::vector<int> UnknownEnumNumbers(const Message& m, const FieldDescriptor* field) {
  std::vector<int> out;
  const UnknownFieldSet& unknown = m.GetReflection()->GetUnknownFields(m);
  for (int i = 0; i < unknown.field_count(); ++i) {
    const UnknownField& f = unknown.field(i);
    if (f.number() == field->number() && f.type() == UnknownField::TYPE_VARINT) {
      // A negative enum number travels as a 64-bit sign-extended varint, so the low 32 bits give
      // it back: ten wire bytes for -1 become 0xFFFFFFFFFFFFFFFF here and then -1.
      out.push_back(static_cast<int>(static_cast<int32_t>(f.varint())));
    }
  }
  return out;
}

// Accepts null, so a failed lookup by name can be passed straight in.
bool IsEnum(const FieldDescriptor* f) { return f && f->cpp_type() == FieldDescriptor::CPPTYPE_ENUM; }

}  // namespace

bool HasEnum(const Message& m, const FieldDescriptor* field) {
  if (!IsEnum(field) || field->is_repeated()) return false;
  if (m.GetReflection()->HasField(m, field)) return true;
  return !UnknownEnumNumbers(m, field).empty();
}

int EnumNumber(const Message& m, const FieldDescriptor* field) {
  if (!IsEnum(field) || field->is_repeated()) return 0;
  const Reflection* r = m.GetReflection();
  if (r->HasField(m, field)) return r->GetEnumValue(m, field);
  auto kept = UnknownEnumNumbers(m, field);
  if (!kept.empty()) return kept.back();  // the last one read wins, as for any singular field
  return r->GetEnumValue(m, field);       // the default: the enum's first listed value
}

int EnumNumber(const Message& m, std::string_view field_name) {
  // An unknown name makes the lookup return null, which the overload above answers with 0.
  return EnumNumber(m, m.GetDescriptor()->FindFieldByName(std::string(field_name)));
}

std::vector<int> RepeatedEnumNumbers(const Message& m, const FieldDescriptor* field) {
  std::vector<int> out;
  if (!IsEnum(field) || !field->is_repeated()) return out;
  const Reflection* r = m.GetReflection();
  int n = r->FieldSize(m, field);
  for (int i = 0; i < n; ++i) out.push_back(r->GetRepeatedEnumValue(m, field, i));
  // The unknown fields do not record where a number stood among the listed ones, so the original
  // interleaving is lost: 1, 9, 2 with 9 unlisted reads as 1, 2, 9.
  for (int v : UnknownEnumNumbers(m, field)) out.push_back(v);
  return out;
}

std::string EnumName(const EnumDescriptor* e, int number) {
  if (const auto* v = e->FindValueByNumber(number)) return v->name();
  return std::to_string(number);
}

base::Result<int> EnumFromJSON(const EnumDescriptor* e, std::string_view json) {
  // Strips the four characters JSON counts as whitespace, and no others.
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
      s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
      s.remove_suffix(1);
    return s;
  };
  std::string_view s = trim(json);
  // The size test keeps a lone quote from serving as both the opening and the closing one.
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
    std::string name(s.substr(1, s.size() - 2));
    // The name is matched as written: case counts, and JSON escapes inside the quotes are not
    // decoded.
    if (const auto* v = e->FindValueByName(name)) return v->number();
    return base::Fail("invalid value for enum type: " + base::Quote(name));
  }
  int32_t n = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The number must use up the whole text, so "5x" and "1.5" fail although from_chars reads a
  // leading 5 or 1. A plus sign and a value outside 32 bits fail too, while "-1" passes.
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) {
    return base::Fail("invalid value for enum type: " + std::string(s));
  }
  return static_cast<int>(n);
}

// Checks a message's own field before going into it, and stops at the first gap, so the name
// returned depends on declaration order.
std::string FindMissingRequired(const Message& m) {
  const Descriptor* d = m.GetDescriptor();
  const Reflection* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (f->is_required() && !r->HasField(m, f)) {
      // A closed enum keeps an unlisted number among the unknown fields; the field was
      // on the wire and will be written back, so it counts as present.
      if (!(IsEnum(f) && !UnknownEnumNumbers(m, f).empty())) return f->full_name();
    }
    if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (f->is_repeated()) {
      int n = r->FieldSize(m, f);
      for (int j = 0; j < n; ++j) {
        std::string missing = FindMissingRequired(r->GetRepeatedMessage(m, f, j));
        if (!missing.empty()) return missing;
      }
    } else if (r->HasField(m, f)) {
      // Only a submessage that is present is entered. An absent one owes no required fields, and a
      // type that contains itself would otherwise recurse without end.
      std::string missing = FindMissingRequired(r->GetMessage(m, f));
      if (!missing.empty()) return missing;
    }
  }
  return {};
}

namespace {

base::Error RequiredError(std::string field) {
  // The text is built before the name is moved into the typed payload on the next line; the other
  // order would read a moved-from string.
  std::string text = "proto: required field " + field + " not set";
  return base::Error::Typed(RequiredNotSet{std::move(field)}, std::move(text));
}

// The generated check is fast and exact when it passes; only a failing one needs the
// slower walk that also accepts unlisted enum numbers.
std::string MissingRequired(const Message& m) {
  if (m.IsInitialized()) return {};
  // This can still come back empty after the generated check has failed, namely when the only gaps
  // are required enums that hold unlisted numbers.
  return FindMissingRequired(m);
}

}  // namespace

base::Result<std::string> Marshal(const Message& m) {
  if (std::string missing = MissingRequired(m); !missing.empty()) {
    return base::Fail(RequiredError(std::move(missing)));
  }
  std::string out;
  // The partial variant is used because the ordinary one applies the generated required check,
  // which would refuse a message that MissingRequired has just accepted.
  if (!m.SerializePartialToString(&out)) {
    return base::Fail("proto: cannot serialise " + m.GetDescriptor()->full_name());
  }
  return out;
}

base::Status Unmarshal(std::string_view data, Message* m) {
  // ParsePartialFromArray clears m first and applies the default recursion limit.
  if (data.size() > static_cast<size_t>(INT32_MAX) ||
      !m->ParsePartialFromArray(data.data(), static_cast<int>(data.size()))) {
    // A failed parse may have stored the fields it read before the bad byte, so they are dropped.
    m->Clear();
    return base::Fail(ErrInvalidWireFormat);
  }
  // The partial parse does not look at required fields, so they are checked here. The name is
  // found before the clear, which would wipe the message it is read from.
  if (std::string missing = MissingRequired(*m); !missing.empty()) {
    m->Clear();
    return base::Fail(RequiredError(std::move(missing)));
  }
  return base::Ok();
}

std::string Text(const Message& m) { return m.ShortDebugString(); }

std::vector<int> IndexPath(const Descriptor* d) {
  std::vector<int> path;
  // The walk goes from the innermost message outwards, so each index is put at the front: a first
  // nested message inside the second top-level one gives [0], then [1, 0].
  for (; d; d = d->containing_type()) path.insert(path.begin(), d->index());
  return path;
}

std::vector<int> IndexPath(const EnumDescriptor* e) {
  std::vector<int> path;
  if (e->containing_type()) path = IndexPath(e->containing_type());
  path.push_back(e->index());
  return path;
}

namespace {

// Compresses in a single call and returns an empty string when zlib reports a failure.
std::string Gzip(const std::string& in) {
  z_stream zs{};
  // 15 window bits + 16 selects the gzip wrapper.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // deflateBound gives an upper limit for output made in one call, so Z_FINISH can complete
  // without a loop that refills the buffer.
  std::string out(deflateBound(&zs, in.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  // The buffer was sized for the worst case; this cuts it to the bytes actually written.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END ? out : std::string();
}

}  // namespace

const std::string& GzippedFileDescriptor(const FileDescriptor* f) {
  static base::Mutex mu;
  static std::map<const FileDescriptor*, std::unique_ptr<std::string>> cache GUARDED_BY(mu);
  base::MutexLock lock(mu);
  // A file seen for the first time gets a null slot, which is what triggers the compression below.
  // The lock is held throughout, so two threads cannot fill the same slot.
  auto& slot = cache[f];
  if (!slot) {
    google::protobuf::FileDescriptorProto fdp;
    f->CopyTo(&fdp);
    slot = std::make_unique<std::string>(Gzip(fdp.SerializeAsString()));
  }
  // The reference is used after the lock is released. That works because a filled slot is not
  // replaced or erased.
  return *slot;
}

}  // namespace corvimbel::proto
