// The SQLite file address ("file:" URI) of a database file, shared by app.db and the
// per-number session databases.
#pragma once

#include <string>
#include <string_view>

namespace velqor::sqlitedsn {

// File turns a file path into a SQLite URI filename. A relative path is made absolute
// against the working folder; backslashes become slashes, so a drive path such as
// C:\data\app.db gives file:///C:/data/app.db and a UNC path \\server\share\x.db gives
// file:////server/share/x.db. The characters "%", "?" and "#" are percent-encoded so
// that a folder name holding them still names the same file instead of starting the
// URI's query or fragment. The caller appends its own connection options.
std::string File(std::string_view path);

}  // namespace velqor::sqlitedsn
