// The operating system's table of MIME types by file extension.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velqor::platform {

// The MIME type the system's table gives for a file extension with its dot (".tar"),
// compared without regard to ASCII case; empty when the table has none or the
// system has no table. On POSIX systems the table is /etc/mime.types, read once; on
// Windows it is the "Content Type" of the extension's key under HKEY_CLASSES_ROOT,
// and a small built-in table of common document and image types where that is
// missing (a fresh system may lack even ".pdf").
std::string MimeTypeByExtension(std::string_view ext);

// The same look-up in a file of the mime.types form ("type ext ext ...", "#"
// comments), read on every call; for tests and for systems with the table elsewhere.
std::string MimeTypeFromTable(const std::filesystem::path& table, std::string_view ext);

}  // namespace velqor::platform
