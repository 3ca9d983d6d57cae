// The signed send endpoints: TallyPrime's add-on (and the command-line client) asks
// for a document or a text to one or more recipients; each recipient becomes one
// queue row, a repeated request is recognised by its duplicate key, and the answer
// may wait a few seconds for the outcome.
//   POST /api/send-file-with-message    POST /api/send-file    POST /api/send-message
// They take signed requests only, and keep the request's nonce in the commit that
// queues the rows.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/time.h"

namespace velqor::api {
class Routes;
}
namespace velqor::platform {
class PinnedFolders;
}
namespace velqor::store {
class DB;
struct Item;
}  // namespace velqor::store

namespace velqor::send {

// The JSON body of a send request.
struct SendRequest {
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
bool decodeSendRequest(const nlohmann::json& v, SendRequest& out);

// One recipient's row of a send answer.
struct ItemResult {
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
std::string idemKey(const std::string& recipient, const SendRequest& req);
// The wait asked for by the "wait" query text, at most limit; 0 for none.
base::Duration parseWait(std::string_view text, base::Duration limit);
// The answer's status and sentence for the rows.
std::pair<int, std::string> summarize(const std::vector<ItemResult>& rows, bool waited);

// Reads the items every poll until each is final, the wait is over or ctx ends;
// returns the items read in the last poll (an unreadable item is left out).
std::vector<store::Item> waitTerminal(const base::Context& ctx, store::DB& db, const std::vector<std::string>& ids,
                                      base::Duration wait, base::Duration poll);

// What the send routes read.
struct Options {
  std::shared_ptr<store::DB> DB;  // absent: every request answers 500
  // The folders an attachment may lie in.
  std::vector<std::string> AllowedDirs;
  // When set, such a folder must still be the folder first found at its path (the
  // service pins them at start).
  std::shared_ptr<platform::PinnedFolders> Pinned;
  // The longest wait a request may ask for.
  base::Duration WaitMax = std::chrono::seconds(30);
  // Between two looks at the waited-for items (tests may shorten it).
  base::Duration WaitPoll = std::chrono::milliseconds(50);
};

// The three routes over o.DB; an attachment may be as large as the table's
// MaxFileBytes.
void AddRoutes(api::Routes& routes, Options o);

}  // namespace velqor::send
