// Sending bytes as a file download with a safe file name and defensive headers; used
// for support attachments, the diagnostics report and the support bundle.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velqor::support {

// A whole download: status 200, the headers in this order, then the bytes in one
// write.
struct Download {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The safe file name: valid UTF-8 only, the last path element, no characters that
// Windows or a header could misread, no control or format characters, spaces and
// full stops trimmed, at most 100 characters keeping a short extension; "attachment"
// when nothing remains.
std::string downloadName(std::string_view name);
// The Content-Disposition value for a name: attachment; filename="<ASCII form>";
// filename*=UTF-8''<percent-encoded form>.
std::string contentDisposition(std::string_view name);
// Content-Type application/octet-stream, Content-Disposition, X-Content-Type-Options
// nosniff, Content-Security-Policy "default-src 'none'; sandbox", Cache-Control
// "private, no-store" and Content-Length.
Download sendDownload(std::string_view name, std::string bytes);

}  // namespace velqor::support
