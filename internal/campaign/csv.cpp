#include "internal/campaign/csv.h"

#include "base/strings.h"

namespace velqor::campaign {
namespace {

size_t LengthNL(std::string_view b) { return !b.empty() && b.back() == '\n' ? 1 : 0; }

// Index of the first rune of s that is not white space, or npos.
size_t FirstNonSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t len;
    if (!base::IsSpace(base::DecodeRune(s, i, len))) return i;
    i += len;
  }
  return std::string_view::npos;
}

}  // namespace

bool CsvReader::ReadLine(std::string& out) {
  if (rest_.empty()) return false;
  size_t nl = rest_.find('\n');
  std::string_view line;
  if (nl == std::string_view::npos) {
    line = rest_;
    rest_ = {};
    if (line.back() == '\r') line.remove_suffix(1);
  } else {
    line = rest_.substr(0, nl + 1);
    rest_.remove_prefix(nl + 1);
  }
  ++num_line_;
  out.assign(line);
  size_t n = out.size();
  if (n >= 2 && out[n - 2] == '\r' && out[n - 1] == '\n') {
    out[n - 2] = '\n';
    out.pop_back();
  }
  return true;
}

bool CsvReader::Next(std::vector<std::string>& fields, int& line_no) {
  fields.clear();
  std::string buf;
  // Skip empty lines.
  while (true) {
    if (!ReadLine(buf)) return false;
    if (buf.size() != LengthNL(buf)) break;
  }
  line_no = num_line_;
  std::string_view line(buf);
  std::string field;
  // A quoted field may pull in further lines; they are kept here so that line
  // stays valid.
  std::string more;
  while (true) {
    size_t i = FirstNonSpace(line);
    line.remove_prefix(i == std::string_view::npos ? line.size() : i);
    if (line.empty() || line[0] != '"') {
      size_t comma = line.find(delim_);
      if (comma != std::string_view::npos) {
        fields.emplace_back(line.substr(0, comma));
        line.remove_prefix(comma + 1);
        continue;
      }
      fields.emplace_back(line.substr(0, line.size() - LengthNL(line)));
      return true;
    }
    // Quoted field.
    line.remove_prefix(1);
    field.clear();
    while (true) {
      size_t q = line.find('"');
      if (q != std::string_view::npos) {
        field.append(line.substr(0, q));
        line.remove_prefix(q + 1);
        if (!line.empty() && line[0] == '"') {
          field.push_back('"');  // a doubled quote
          line.remove_prefix(1);
        } else if (!line.empty() && line[0] == delim_) {
          line.remove_prefix(1);
          fields.push_back(field);
          break;  // next field
        } else if (line.size() == LengthNL(line)) {
          fields.push_back(field);
          return true;
        } else {
          field.push_back('"');  // a lone quote inside a quoted field is kept
        }
      } else if (!line.empty()) {
        // The field goes on on the next line.
        field.append(line);
        if (!ReadLine(more)) {
          fields.push_back(field);
          return true;
        }
        line = more;
      } else {
        // The data ended inside the quotes: keep what was read.
        fields.push_back(field);
        return true;
      }
    }
  }
}

}  // namespace velqor::campaign
