// Reporting tokens: a 16-byte HMAC over a canonical extract of a message's plaintext,
// keyed from its message secret, with which a recipient can prove what a reported
// message said.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvimbel {

struct reportingField {
  int FieldNumber = 0;
  bool IsMessage = false;
  std::vector<reportingField> Subfields;
};

// The built-in field table, parsed from its JSON text on first use.
const std::vector<reportingField>& reportingFields();
// The fields of the table kept from the wire data, ordered by field number.
std::string extractReportingTokenContent(std::string_view data, const std::vector<reportingField>& fields);
std::string getReportingToken(std::string_view plaintext);

}  // namespace corvimbel
