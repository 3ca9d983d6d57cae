// The campaign upload reads its form with base's streaming multipart reader.
#pragma once

#include "base/multipart.h"

namespace velqor::campaign {

using base::FormReader;
using base::ParseMediaType;

}  // namespace velqor::campaign
