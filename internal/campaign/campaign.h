// Checks a campaign's CSV file (columns country_code and number) and turns it
// into the list of full numbers the campaign sends to, with counts and the first
// problems for the operator to see before starting.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velqor::campaign {

// A campaign may have at most this many distinct valid numbers.
inline constexpr int kMaxNumbers = 5000;
// Only this many problems are recorded; the counts still cover every row.
inline constexpr size_t kMaxProblems = 20;

// Whole-file failures; the texts are meant for the operator.
extern const base::Error ErrEmpty;     // "The file is empty."
extern const base::Error ErrNotText;   // "The file is not plain text (UTF-8). Save it as \"CSV UTF-8\" and try again."
extern const base::Error ErrNoHeader;  // "The first row must be the header country_code,number"

struct Problem {
  int Row = 0;         // JSON "row": the line the record begins on, from 1
  std::string Value;   // JSON "value": the row as read (at most 60 characters and "…")
  std::string Reason;  // JSON "reason"
};

// {"row":..,"value":..,"reason":..}
nlohmann::ordered_json ToJSON(const Problem& p);

struct List {
  int Rows = 0;          // data rows, blank rows not counted: Valid + Duplicates + Invalid
  int Valid = 0;         // distinct valid numbers
  int Duplicates = 0;    // rows whose number was already in the list
  int Invalid = 0;       // rows that gave no valid number
  bool TooMany = false;  // Valid > kMaxNumbers
  std::vector<Problem> Problems;
  std::vector<std::string> Numbers;  // distinct valid numbers, first-seen order, all of them

  // Counts an invalid row and records its problem while fewer than kMaxProblems are.
  void bad(int row, std::string_view value, std::string_view reason);
};

// Checks the file's bytes; default_isd fills empty country-code cells.
base::Result<List> Parse(std::string_view data, std::string_view default_isd);

// "The file has N valid numbers. A campaign can have at most 5000; split the list into smaller files."
std::string TooManyMessage(int valid);

namespace detail {
// The full number of one row, or false with the reason why there is none.
bool number(std::string_view country_code, std::string_view num, std::string_view default_isd, std::string& full,
            std::string& reason);
}  // namespace detail

}  // namespace velqor::campaign
