/*
 * Names event kinds from the same macro list that generates the enum.
 */
#include "corvimbel/events/event.h"

namespace corvimbel::events {

std::string_view KindName(Kind k) {
  switch (k) {
#define CORVIMBEL_EVENT_KIND_NAME(name) \
  case Kind::name:                      \
    return #name;
    CORVIMBEL_EVENT_KINDS(CORVIMBEL_EVENT_KIND_NAME)
#undef CORVIMBEL_EVENT_KIND_NAME
  }
  // Only a value cast from outside that list gets here.
  return "unknown";
}

}  // namespace corvimbel::events
