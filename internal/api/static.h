// A file server over an in-memory file set, for the embedded dashboard.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/api/http.h"

namespace velqor::api {

struct StaticFile {
  std::string name;       // path inside the set, without a leading "/": "assets/app.js"
  std::string_view data;  // must outlive the handler (embedded files do)
};

// Serves the set: content type by extension, single byte ranges, "/" and folder
// paths through their index.html, 301 from ".../index.html" to the folder and from a
// folder path to its form with the closing slash, a link list for a folder without
// index.html, and 404 "404 page not found" for the rest.
HandlerFunc FileServer(const std::vector<StaticFile>& files);

// Forbids other pages to show ours in a frame (X-Frame-Options and the policy's
// frame-ancestors), for every page the dashboard serves.
void noFraming(Response& res);

// The content type the file server gives a file name.
std::string ContentTypeFor(std::string_view name);

}  // namespace velqor::api
