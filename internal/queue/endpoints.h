// The dashboard's message pages: the queue with its filters, the counts per number,
// one message with a preview, its attachment, and resend, cancel and delete; and the
// JSON view of one message, which the other pages that queue one answer with.
//   GET    /api/queue/list              GET  /api/queue/item/{id}/file
//   GET    /api/queue/by-number         POST /api/queue/item/{id}/resend
//   GET    /api/queue/stats             POST /api/queue/item/{id}/cancel
//   GET    /api/queue/item/{id}         DELETE /api/queue/item/{id}
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"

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

namespace velqor::queue {

// The JSON view of a queue item (keys sorted; times RFC 3339 UTC).
nlohmann::json itemView(const store::Item& item);
// The caption as the recipient will see it, with the first option of every choice.
std::string preview(const store::Item& item);

// What the queue's routes read.
struct RouteOptions {
  std::shared_ptr<store::DB> DB;  // absent: every route answers 500
  // The folders the attachments of the messages may lie in, besides the data
  // folder's "campaigns" and the drop folder.
  std::vector<std::string> AllowedDirs;
  std::string DataDir;
  // When set, a folder the files are taken from must still be the folder first found
  // at its path.
  std::shared_ptr<platform::PinnedFolders> Pinned;
  // The drop folder of the settings in force; unset without a drop folder.
  std::function<std::optional<std::string>(const base::Context&)> DropFolder;
};

// The eight routes over the queue in o.DB.
void AddRoutes(api::Routes& routes, RouteOptions o);

}  // namespace velqor::queue
