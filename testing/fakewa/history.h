// What the account's own phone sends a linked device about its history and keys:
// history blobs (zlib-compressed, media-encrypted and put on the fake media host, or
// given inline), app-state key shares, LID migration mappings and the answers to
// placeholder resend requests, each as the protocol message that carries it. Built
// from the protocol's rules with zlib, OpenSSL and protobuf, not from the client.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/fakewa/mediahost.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace velqor::testing::fakewa {

// One zlib stream (RFC 1950) of the serialised blob.
std::string CompressHistory(std::string_view serialized_blob);

// The notification of a blob given inline.
WAWebProtobufsE2E::HistorySyncNotification InlineHistoryNotification(std::string_view compressed, int sync_type = 0);

// Encrypts the compressed blob with a fresh media key for "WhatsApp History Keys",
// stores it on the media host and gives the notification that points at it.
WAWebProtobufsE2E::HistorySyncNotification UploadHistoryBlob(MediaHost& host, std::string_view compressed,
                                                             int sync_type = 0);

// DELETE requests that the host accepted for the object of this direct path.
size_t HistoryDeletes(const MediaHost& host, const std::string& direct_path);

// The protocol messages, as the phone sends them.
WAWebProtobufsE2E::Message HistorySyncMessage(const WAWebProtobufsE2E::HistorySyncNotification& notification);

struct SharedAppStateKey {
  std::string ID;    // the key id bytes
  std::string Data;  // 32 bytes
  int64_t Timestamp = 0;
  uint32_t RawID = 0;
};
WAWebProtobufsE2E::Message AppStateKeyShareMessage(const std::vector<SharedAppStateKey>& keys);

// pn -> assigned LID pairs and the chat database's migration time.
WAWebProtobufsE2E::Message LIDMigrationMessage(const std::vector<std::pair<uint64_t, uint64_t>>& pn_to_lid,
                                               uint64_t migration_timestamp);

// The phone's answer to a placeholder resend request: one result per serialised
// WebMessageInfo (an empty text stands for a result without a response).
WAWebProtobufsE2E::Message PlaceholderResendMessage(const std::string& stanza_id,
                                                    const std::vector<std::string>& web_messages);

}  // namespace velqor::testing::fakewa
