// The items of a QR channel: the application's view of one pairing attempt.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "corvimbel/events/connection.h"

namespace corvimbel {

struct QRChannelItem {
  // "code", "success", "timeout", "error", "err-unexpected-state", "err-client-outdated",
  // "err-scanned-without-multidevice", "passkey-request" or "passkey-confirmation".
  std::string Event;
  base::Error Error;         // for "error"
  std::string Code;          // for "code": the QR text
  base::Duration Timeout{};  // for "code": how long it is shown
  std::shared_ptr<const events::PairPasskeyRequest> PasskeyRequest;
  std::shared_ptr<const events::PairPasskeyConfirmation> PasskeyConfirmation;
};

inline const char* const QRChannelEventCode = "code";
inline const char* const QRChannelEventError = "error";
inline const char* const QRChannelSuccess = "success";
inline const char* const QRChannelTimeout = "timeout";
inline const char* const QRChannelErrUnexpectedEvent = "err-unexpected-state";
inline const char* const QRChannelClientOutdated = "err-client-outdated";
inline const char* const QRChannelScannedWithoutMultidevice = "err-scanned-without-multidevice";
inline const char* const QRChannelPasskeyRequest = "passkey-request";
inline const char* const QRChannelPasskeyConfirmation = "passkey-confirmation";

}  // namespace corvimbel

namespace corvimbel {

extern const base::Error ErrQRAlreadyConnected;  // "GetQRChannel must be called before connecting"
extern const base::Error
    ErrQRStoreContainsID;  // "GetQRChannel can only be called when there's no user ID in the client's Store"

}  // namespace corvimbel
