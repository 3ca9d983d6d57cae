/*
 * Defines the four errors that senders return and that callers tell apart with Is, not by text.
 */
#include "internal/wa/wa.h"

namespace velqor::wa {

const base::Error ErrNotLinked("WhatsApp is not linked for this profile");
const base::Error ErrReconnecting("WhatsApp is reconnecting, will retry");
const base::Error ErrNotOnWhatsApp("number is not on WhatsApp");
const base::Error ErrPermanent("permanent send failure");

}  // namespace velqor::wa
