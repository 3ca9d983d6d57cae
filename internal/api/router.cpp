/*
 * Finds a request's handler by cutting patterns and paths into segments and comparing them one by
 * one, route after route, so a pattern registered earlier wins over a later one that also fits.
 */
#include "internal/api/router.h"

namespace velqor::api {

namespace {
// "/a/b/" -> {"a", "b", ""}; the leading slash is dropped.
std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> out;
  size_t i = path.empty() || path[0] != '/' ? 0 : 1;
  while (true) {
    size_t j = path.find('/', i);
    out.push_back(path.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return out;
}

// "{}" has no name inside, so it counts as literal text.
bool IsParam(const std::string& seg) { return seg.size() > 2 && seg.front() == '{' && seg.back() == '}'; }
}  // namespace

void Router::Handle(std::string method, const std::string& pattern, HandlerFunc h) {
  routes_.push_back(Route{std::move(method), Split(pattern), std::move(h)});
}

const HandlerFunc* Router::Match(const std::string& method, const std::string& path,
                                 std::map<std::string, std::string>& params) const {
  if (path.empty() || path[0] != '/') return nullptr;
  auto segs = Split(path);
  for (const auto& r : routes_) {
    if (r.method != method || r.segments.size() != segs.size()) continue;
    // Collected per route, so a route that fails halfway leaves nothing in params.
    std::map<std::string, std::string> got;
    bool ok = true;
    for (size_t i = 0; i < segs.size() && ok; ++i) {
      const auto& want = r.segments[i];
      if (IsParam(want)) {
        if (segs[i].empty())
          ok = false;
        else
          got[want.substr(1, want.size() - 2)] = segs[i];
      } else if (want != segs[i]) {
        ok = false;
      }
    }
    if (ok) {
      params = std::move(got);
      // Points into routes_, so a later Handle may move the handler and leave this pointer
      // dangling.
      return &r.handler;
    }
  }
  return nullptr;
}

}  // namespace velqor::api
