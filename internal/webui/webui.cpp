/*
 * Turns the embedded dist files into the list that the API's file server serves, adding a fallback
 * page when they hold no index.
 */
#include "internal/webui/webui.h"

#include "webui_dist_embed.h"

namespace velqor::webui {

namespace {
constexpr std::string_view kPlaceholderIndex =
    "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
    "<title>Velqor</title>\n</head>\n<body>\n"
    "<p>The Velqor service is running. This build carries no dashboard pages yet.</p>\n"
    "</body>\n</html>\n";
}  // namespace

std::vector<api::StaticFile> Files() {
  // Names arrive relative to this folder ("dist/index.html").
  std::vector<api::StaticFile> out;
  bool has_index = false;
  for (const auto& f : embedded::webui_dist()) {
    std::string_view name = f.name;
    // Entries outside dist/ are skipped; "dist/assets/app.js" becomes "assets/app.js".
    if (name.rfind("dist/", 0) != 0) continue;
    name.remove_prefix(5);
    // Only the top-level index counts: "dist/help/index.html" would still leave the placeholder in
    // use.
    if (name == "index.html") has_index = true;
    out.push_back(api::StaticFile{std::string(name), f.data});
  }
  if (!has_index) out.push_back(api::StaticFile{"index.html", kPlaceholderIndex});
  return out;
}

api::HandlerFunc Handler() { return api::FileServer(Files()); }

}  // namespace velqor::webui
