// A CSV record reader with the lenient settings campaign files need: any number
// of fields per record, bare and undoubled quotes accepted, leading white space
// of each field skipped, empty lines skipped, quoted fields spanning lines, and
// the line on which each record begins. It reads from memory, one record at a
// time, so a large file is never held twice.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velqor::campaign {

class CsvReader {
 public:
  CsvReader(std::string_view data, char delimiter) : rest_(data), delim_(delimiter) {}

  // Reads the next record into fields and its first line (counted from 1) into
  // line; false at the end of the data.
  bool Next(std::vector<std::string>& fields, int& line);

 private:
  // The next physical line with "\r\n" turned into "\n" (and a lone "\r" at the
  // very end dropped); false at the end of the data.
  bool ReadLine(std::string& out);

  std::string_view rest_;
  char delim_;
  int num_line_ = 0;
};

}  // namespace velqor::campaign
