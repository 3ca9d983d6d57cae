// The seam between the queue and WhatsApp: a Provider hands out the Transport of one
// number, and four error values tell the queue worker what to do with a failed send.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace velqor::platform {
class File;
}

namespace velqor::wa {

// Compared with err.Is(...), so they are recognised inside longer, wrapped errors.
extern const base::Error ErrNotLinked;      // "WhatsApp is not linked for this profile": held as blocked
extern const base::Error ErrReconnecting;   // "WhatsApp is reconnecting, will retry": transient
extern const base::Error ErrNotOnWhatsApp;  // "number is not on WhatsApp": fails for good, number remembered
extern const base::Error ErrPermanent;      // "permanent send failure": fails for good with the full text

// One number's sending seam. number is the recipient as stored in the queue: the
// normalised digits, country code first, without "+". The message id is chosen
// before the send and kept by the caller, so a receipt that arrives before the send
// returns finds its row, and a second attempt of the same message goes out under the
// same id (the recipient's phone drops it as a duplicate). Later receipts carry it.
class Transport {
 public:
  virtual ~Transport() = default;
  // A fresh WhatsApp message id for this number's next send.
  virtual std::string NewMessageID() = 0;
  virtual base::Result<bool> IsOnWhatsApp(const base::Context& ctx, const std::string& number) = 0;
  // Sends under message_id (from NewMessageID, stored on the row first); returns the id sent under.
  // An empty caption sends the document without one.
  virtual base::Result<std::string> SendDocument(const base::Context& ctx, const std::string& number,
                                                 const std::string& file_path, const std::string& caption,
                                                 const std::string& message_id) = 0;
  // The same with the file already opened by the caller, which checked where it lies:
  // what is sent is what was opened, whatever the path names by now. file_path names
  // it (the document's file name). A transport that reads no file sends by the path.
  virtual base::Result<std::string> SendOpenedDocument(const base::Context& ctx, const std::string& number,
                                                       platform::File& file, const std::string& file_path,
                                                       const std::string& caption, const std::string& message_id) {
    (void)file;
    return SendDocument(ctx, number, file_path, caption, message_id);
  }
  virtual base::Result<std::string> SendText(const base::Context& ctx, const std::string& number,
                                             const std::string& text, const std::string& message_id) = 0;
};

// The largest attachment sent: the limit the API and the drop folder take files
// with, checked again when the file is read for sending, since it may have grown.
inline constexpr int64_t MaxDocumentBytes = 104857600;  // 100 MiB

// The source of transports (the session adapter, or the fake).
class Provider {
 public:
  virtual ~Provider() = default;
  virtual base::Result<std::shared_ptr<Transport>> For(const std::string& profile_id) = 0;
};

}  // namespace velqor::wa
