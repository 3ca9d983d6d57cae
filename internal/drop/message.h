// Drop message files: the small JSON documents TallyPrime's add-on writes into the
// drop folder's inbox, in whatever encoding Windows gave it, with keys in any letter
// case and either named keys or the numbered keys var1 to var10.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velqor::drop {

// One parsed message file.
struct DropMessage {
  std::string Sender;                    // trimmed; empty when the file names none
  std::vector<std::string> Recipients;   // as written
  std::string Text;                      // line breaks tidied, ends trimmed
  std::vector<std::string> Attachments;  // one entry per file, empty pieces removed
  std::string VoucherType;               // trimmed, lower case
  std::string VoucherID;
  std::string CompanyGUID;
  std::string CompanyName;
  std::string Key;  // the add-on's own idempotency key, or empty
  bool Force = false;
  bool operator==(const DropMessage&) const = default;
};

// The largest message file Parse reads, and its refusal of a larger one.
inline constexpr int64_t kMaxMessageBytes = int64_t{256} * 1024;
inline constexpr char kTooLargeText[] = "the message file is larger than 256 KB";

// The message of a file's raw bytes. Refusals: "the message file is larger than
// 256 KB", "not valid JSON: " + the reader's description, "VELQOR must be an
// object", "the file mixes Var1..Var10 fields with named fields; use one layout".
base::Result<DropMessage> Parse(std::string_view bytes);

// Value helpers, exposed for the intake's other readers and for tests.
bool truthy(std::string_view text);
std::vector<std::string> flatten(const std::vector<std::string>& list);
std::vector<std::string> splitPaths(std::string_view text);
std::string tidyText(std::string_view text);

}  // namespace velqor::drop
