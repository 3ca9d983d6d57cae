// The numbers' WhatsApp sessions as the API steers them: pairing, the QR text, a
// reconnect, a log-out, a reset, and what the adapter knows of a link beyond its
// stored state. The session adapter gives it; the API server takes it.
#pragma once

#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace velqor::wa {

// What the adapter knows of a number's link beyond its stored state, while it lasts:
// a word for programs and a sentence for people. Both empty when nothing is amiss.
struct LinkCondition {
  std::string Word;  // "replaced", "connection_lost"
  std::string Note;
  bool operator==(const LinkCondition&) const = default;
};

class Sessions {
 public:
  virtual ~Sessions() = default;
  virtual base::Status Logout(const base::Context& ctx, const std::string& id) = 0;
  // The pairing state text and the current QR text.
  virtual std::pair<std::string, std::string> QR(const std::string& id) = 0;
  virtual base::Status Reconnect(const base::Context& ctx, const std::string& id) = 0;
  virtual base::Status Reset(const base::Context& ctx, const std::string& id) = 0;
  virtual base::Status StartPairing(const base::Context& ctx, const std::string& id) = 0;
  // The number's live condition; the stored state alone when the adapter knows nothing more.
  virtual LinkCondition Condition(const std::string&) { return {}; }
};

}  // namespace velqor::wa
