// A database file's schema in the form of the sqlite3 shell's ".schema": every
// statement as SQLite keeps it, in its order, each with ";" and a line end. Read through
// SQLite itself, so a schema test checks the same text on every system; where the
// shell is at hand (Linux), its own output is read too and must be the same.
#pragma once

#include <array>
#include <cstdio>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/sqlite.h"

namespace testenv {

inline std::string Schema(const std::string& path) {
  auto db = base::sqlite::DB::Open(path, {.wal = false});
  if (!db) return "cannot open " + path + ": " + db.error().What();
  auto rows = (*db)->Query("SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid");
  if (!rows) return "cannot read the schema of " + path + ": " + rows.error().What();
  std::string out;
  for (const auto& r : *rows) out += std::string(r.Text(0)) + ";\n";
  return out;
}

// The shell's ".schema" of the file; nothing on Windows, whose test machine has no shell.
inline std::optional<std::string> ShellSchema(const std::string& path) {
#ifdef _WIN32
  (void)path;
  return std::nullopt;
#else
  std::string cmd = "sqlite3 '" + path + "' .schema";
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr) << cmd;
  if (!p) return std::nullopt;
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  EXPECT_EQ(pclose(p), 0) << cmd;
  return out;
#endif
}

// The schema of the file, checked against the shell's where the shell is at hand.
inline std::string CheckedSchema(const std::string& path) {
  std::string schema = Schema(path);
  if (auto shell = ShellSchema(path)) {
    EXPECT_EQ(*shell, schema) << "the sqlite3 shell's .schema of " << path;
  }
  return schema;
}

}  // namespace testenv
