/*
 * Answers from a function-local static table, so concurrent first calls parse the file once and
 * later edits to it need a restart.
 */
#include "internal/platform/mime.h"
#include "internal/platform/mime_table.h"

namespace velqor::platform {

std::string MimeTypeByExtension(std::string_view ext) {
  static const std::map<std::string, std::string> table = mimetable::Read("/etc/mime.types");
  return mimetable::Lookup(table, ext);
}

}  // namespace velqor::platform
