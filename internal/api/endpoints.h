// Helpers of the send, queue and number endpoints (package-internal; tests use them).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/strings.h"
#include "base/time.h"
#include "internal/store/store.h"

namespace velqor::api {

// The text without the white space around it (Unicode, as the add-on's other tools
// read it).
inline std::string trimSpace(std::string_view s) { return std::string(base::TrimSpace(s)); }

// The JSON body of a send request.
struct sendRequest {
  std::vector<std::string> recipients;
  std::string recipient;
  std::string file_path;
  std::string caption;
  std::string message;
  std::string voucher_type;
  std::string idempotency_key;
  std::string company_guid;
  std::string company_name;
  std::string sender;
  bool force = false;
  std::string mode;
};
// Reads the members (names matched exactly, then without regard to case); false when
// the value is not an object (null counts as empty) or a member has the wrong type.
bool decodeSendRequest(const nlohmann::json& v, sendRequest& out);

// One recipient's row of a send answer.
struct itemResult {
  std::string queue_id;
  std::string recipient;
  std::string status;
  std::string existing_status;
  std::string existing_error;  // the existing row's last error; not part of the answer
  std::string message_id;
  std::string error;
  nlohmann::ordered_json ToJSON() const;
};

// Whether a voucher type may be named by a send request.
bool knownVoucherType(std::string_view type);
// The duplicate key of one recipient's item.
std::string idemKey(const std::string& recipient, const sendRequest& req);
// The wait asked for by the "wait" query text, at most limit; 0 for none.
base::Duration parseWait(std::string_view text, base::Duration limit);
// The answer's status and sentence for the rows.
std::pair<int, std::string> summarize(const std::vector<itemResult>& rows, bool waited);

}  // namespace velqor::api
