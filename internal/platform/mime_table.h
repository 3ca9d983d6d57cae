// The mime.types reader both forms of the system table share.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace velqor::platform::mimetable {

// Extension without its dot, lower-cased, to type.
std::map<std::string, std::string> Read(const std::filesystem::path& table);
// The type of ".ext" in table; empty when missing or ext is not of that form.
std::string Lookup(const std::map<std::string, std::string>& table, std::string_view ext);

}  // namespace velqor::platform::mimetable
