// The event records of the client library: what a client hands to its event handlers,
// one plain record type per kind of event (see event.h for telling kinds apart).
// Records are made by the code that parses a stanza and not changed after delivery.
// Schema messages and protocol nodes are held by shared pointers to const (absent when
// null) and only declared in these headers; optional records of our own are
// std::optional. A handler that reads only a few kinds may include just their header.
#pragma once

#include "corvimbel/events/account.h"
#include "corvimbel/events/appstate.h"
#include "corvimbel/events/call.h"
#include "corvimbel/events/connection.h"
#include "corvimbel/events/event.h"
#include "corvimbel/events/message.h"
#include "corvimbel/events/newsletter.h"
