// Placeholders of the group, status-broadcast, newsletter and peer stanza paths until
// they are built: each fails plainly, so nothing is reported as sent.
#include "corvimbel/client/internal.h"
#include "corvimbel/client/msgstanza.h"

namespace corvimbel {

namespace {
// Answers four Client send paths with an error that names what is unavailable, all worded by this
// one helper.
base::Error NotBuilt(const char* what) { return base::Error(std::string(what) + " is not available in this build"); }
}  // namespace

base::Result<Client::SentStanza> Client::sendGroup(const base::Context&, const std::vector<types::JID>&,
                                                   const std::string&, const WAWebProtobufsE2E::Message&,
                                                   const types::JID&, const types::JID&, SendTimings&,
                                                   const StanzaExtras&) {
  // Fails through the Result before any argument is read: no stanza is written and the caller's
  // timings stay as they were.
  return base::Fail(NotBuilt("sending to groups"));
}

base::Result<Client::SentStanza> Client::sendNewsletter(const base::Context&, const std::string&,
                                                        const WAWebProtobufsE2E::Message*, const std::string&,
                                                        SendTimings&, const types::JID&) {
  return base::Fail(NotBuilt("sending to newsletters"));
}

base::Result<Client::SentStanza> Client::sendPeerMessage(const base::Context&, const std::string&,
                                                         const WAWebProtobufsE2E::Message&, SendTimings&,
                                                         const types::JID&) {
  return base::Fail(NotBuilt("sending peer messages"));
}

// Fails for the status address as for any other, so code that resolves the recipients first stops
// here and has no list to send to. An empty list instead of an error would look like a broadcast
// without recipients.
base::Result<std::vector<types::JID>> Client::getBroadcastListParticipants(const base::Context&, const types::JID&) {
  return base::Fail(NotBuilt("sending to broadcast lists"));
}

}  // namespace corvimbel
