/*
 * Reads an app-state event's value through operator*, so Text also works when the value pointer is
 * null.
 */
#include "corvimbel/events/appstate.h"

#include "corvimbel/proto/protoutil.h"
#include "waSyncAction/WAWebProtobufSyncAction.pb.h"

namespace corvimbel::events {

const WAWebProtobufSyncAction::SyncActionValue& AppState::operator*() const {
  return proto::OrDefault(SyncActionValue.get());
}

std::string AppState::Text() const { return proto::Text(**this); }

}  // namespace corvimbel::events
