// The embedded dashboard files and their HTTP handler.
#pragma once

#include <vector>

#include "internal/api/http.h"
#include "internal/api/static.h"

namespace velqor::webui {

// The files of dist/, named relative to it ("index.html", "assets/app.js"). While
// dist/ holds no index.html, a small placeholder page stands in for it.
std::vector<api::StaticFile> Files();

// The file server over Files(); the host sets it as the API server's Static.
api::HandlerFunc Handler();

}  // namespace velqor::webui
