// Every event record of the client library. A handler that reads only a few kinds may
// include just their headers (connection.h, ...); see event.h for telling kinds apart.
#pragma once

#include "corvimbel/types/events/connection.h"
#include "corvimbel/types/events/event.h"
