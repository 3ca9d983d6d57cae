// The answer of an endpoint that a feature hands to the API server to write: the
// HTTP status and the JSON body with its keys already in the order to write them.
#pragma once

#include <nlohmann/json.hpp>

namespace velqor::api {

struct JSONReply {  // NOLINT(bugprone-exception-escape): the JSON value's own noexcept move, read as throwing
  int status = 200;
  nlohmann::ordered_json body;
};

}  // namespace velqor::api
