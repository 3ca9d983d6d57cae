/*
 * Turns a command line into arguments and a single argument back into command-line text. The two
 * undo each other: arguments quoted one by one and joined with blanks split into the same list
 * again.
 */
#include "internal/platform/cmdline.h"

namespace velqor::platform {

std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> args;
  size_t i = 0, n = line.size();
  while (i < n) {
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n) {
      char c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        size_t bs = 0;
        while (i < n && line[i] == '\\') ++bs, ++i;
        if (i < n && line[i] == '"') {
          arg.append(bs / 2, '\\');
          // Each pair of backslashes before a quote gives one backslash, and an odd one left over
          // makes the quote literal. After an even count the quote is not consumed here, so the
          // next pass handles it as a delimiter.
          if (bs % 2) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(bs, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    args.push_back(std::move(arg));
  }
  return args;
}

std::string QuoteArg(const std::string& arg) {
  if (arg.empty()) return "\"\"";
  bool blank = arg.find_first_of(" \t") != std::string::npos;
  std::string out;
  if (blank) out += '"';
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      out += c;
      continue;
    }
    if (c == '"') {
      out.append(slashes, '\\');  // double the backslashes before the quote
      out += "\\\"";
    } else {
      out += c;
    }
    slashes = 0;
  }
  if (blank) {
    out.append(slashes, '\\');
    out += '"';
  }
  return out;
}

}  // namespace velqor::platform
