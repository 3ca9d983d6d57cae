// Reading a support message from a local API request: a multipart form with files
// (kept in memory up to 1 MiB, the rest in temporary files removed with the form, or
// at the next start after a stop in between), or a JSON object with "topic" and
// "body".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "internal/support/support.h"

namespace velqor::support {

// The request body as the API hands it over.
struct RequestBody {
  std::string content_type;  // the Content-Type header, "" when absent
  // Streams the body to sink under the route's body limit; an error when it cannot be
  // read.
  std::function<base::Status(const std::function<bool(std::string_view)>& sink)> read;
  // Whether a read error means that the body was over the route's limit.
  std::function<bool(const base::Error&)> too_large;
  // Where files past the memory budget are kept while the request runs (created when
  // needed), each named kSpillPrefix + an id + base::kPartialSuffix, so that what a
  // stop of the service leaves is removed at its next start; empty: the system's
  // temporary folder.
  std::string spill_dir;
};

// The temporary files' names begin so.
inline constexpr char kSpillPrefix[] = "upload-";

struct TempFiles;

struct Form {
  std::string Topic, Body;
  std::vector<Upload> Uploads;
  std::shared_ptr<TempFiles> files;  // removed when the last copy goes
};

// Why the message could not be read: 413 or 400 with code "invalid".
struct FormFailure {
  int status;
  std::string message;
};

// Reads the message; a failure says what to answer.
std::variant<Form, FormFailure> supportForm(const RequestBody& body);

}  // namespace velqor::support
