// Method and path matching with {name} parameters (package-internal).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/api/http.h"

namespace velqor::api {

class Router {
 public:
  // pattern: "/api/queue/item/{id}/file"; a {name} segment takes one non-empty segment.
  void Handle(std::string method, const std::string& pattern, HandlerFunc h);
  // The first route, in registration order, whose method and pattern match; fills
  // params. nullptr when none does.
  const HandlerFunc* Match(const std::string& method, const std::string& path,
                           std::map<std::string, std::string>& params) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    HandlerFunc handler;
  };
  std::vector<Route> routes_;
};

}  // namespace velqor::api
