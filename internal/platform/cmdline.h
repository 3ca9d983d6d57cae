// The command-line rule of Windows programs, used on every system: service command
// lines and elevated parameters are written in it, and programs are started with it
// on Windows.
#pragma once

#include <string>
#include <vector>

namespace velqor::platform {

// Splits a Windows command line into arguments (CommandLineToArgvW's rules).
std::vector<std::string> SplitCommandLine(const std::string& line);

// Quotes one argument by the Windows command-line rule: "" for an empty argument;
// a double quote gets a backslash before it and the backslashes before it are
// doubled; an argument with a blank or a tab is put in double quotes, its trailing
// backslashes doubled; anything else unchanged.
std::string QuoteArg(const std::string& arg);

}  // namespace velqor::platform
