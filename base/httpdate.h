// HTTP's date text (Last-Modified, If-Modified-Since, If-Range...).
#pragma once

#include <string>
#include <string_view>

#include "base/time.h"

namespace base {

// The preferred form, in whole seconds: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPDate(Time t);
// Reads any of the three forms a recipient must accept: the one above, RFC 850's
// "Monday, 02-Jan-06 15:04:05 GMT" and asctime's "Mon Jan  2 15:04:05 2006". Names
// are read without regard to case; the weekday is not checked against the date.
// False when the text is none of them.
bool ParseHTTPDate(std::string_view s, Time& out);

}  // namespace base
