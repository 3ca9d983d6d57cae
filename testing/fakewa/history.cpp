/*
 * Builds the messages a phone sends its linked device about history and keys. A history blob goes
 * through CompressHistory, then through either the inline or the upload builder to become a
 * notification, and HistorySyncMessage wraps that for sending. HistoryDeletes later reads the
 * media host's request log to see whether the client removed an uploaded blob. The remaining
 * builders each fill one protocol message from plain values and keep no state.
 */
#include "testing/fakewa/history.h"

#include <openssl/rand.h>
#include <zlib.h>

#include <stdexcept>

#include "base/encoding.h"

namespace velqor::testing::fakewa {

namespace {

std::string Random(size_t n) {
  std::string s(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n));
  return s;
}

// Base64 of the URL alphabet, with or without padding.
std::string FromB64URL(std::string s) {
  // Maps the two URL-only characters back to the standard alphabet; the padding below then fills
  // up to a multiple of four, so 6 characters gain two '='.
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (s.size() % 4 != 0) s += '=';
  auto d = base::Base64Decode(s);
  // Text that does not decode becomes an empty string, which cannot equal a non-empty path in
  // HistoryDeletes.
  return d ? *d : std::string();
}

// Gives the first parameter with this name, its %XX escapes decoded. A missing parameter and an
// empty one both give an empty string, and a '+' is kept as it is.
std::string QueryParam(const std::string& target, const std::string& name) {
  auto q = target.find('?');
  if (q == std::string::npos) return "";
  std::string query = target.substr(q + 1);
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    std::string part = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    // The name must stand at the start of the part and be followed by '=', so a longer name that
    // merely ends in it does not match.
    if (part.rfind(name + "=", 0) == 0) {
      std::string v = part.substr(name.size() + 1);
      std::string out;  // %XX escapes
      for (size_t i = 0; i < v.size(); i++) {
        // Two characters must follow the '%': "%2F" becomes '/', while a cut-off "%2" at the end
        // is copied unchanged.
        if (v[i] == '%' && i + 2 < v.size()) {
          out += static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          out += v[i];
        }
      }
      return out;
    }
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return "";
}

}  // namespace

std::string CompressHistory(std::string_view raw) {
  // n goes in as the buffer's capacity, the worst case for this input, and comes back from
  // compress2 as the length really written.
  uLongf n = compressBound(static_cast<uLong>(raw.size()));
  std::string out(n, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), Z_BEST_COMPRESSION) != Z_OK) {
    throw std::runtime_error("fake phone: compress failed");
  }
  // Cuts off the unused tail, which would otherwise follow the zlib stream as zero bytes.
  out.resize(n);
  return out;
}

WAWebProtobufsE2E::HistorySyncNotification InlineHistoryNotification(std::string_view compressed, int sync_type) {
  WAWebProtobufsE2E::HistorySyncNotification n;
  n.set_initialhistbootstrapinlinepayload(std::string(compressed));
  n.set_synctype(static_cast<WAWebProtobufsE2E::HistorySyncType>(sync_type));
  return n;
}

WAWebProtobufsE2E::HistorySyncNotification UploadHistoryBlob(MediaHost& host, std::string_view compressed,
                                                             int sync_type) {
  // Encrypted as every medium is, under the history blob's own key info.
  auto media = EncryptMedia(compressed, "WhatsApp History Keys");
  if (!media) throw std::runtime_error("fake phone: " + media.error().What());
  // The random part gives each upload its own object, so HistoryDeletes can tell blobs apart. The
  // same string, query included, is stored on the host and sent as the direct path.
  std::string path = "/v/t62.36145-24/" + base::HexEncode(Random(12)) + ".enc?ccb=11-4&oh=01_" +
                     base::HexEncode(Random(6)) + "&oe=6A00B1C2";
  host.Put(path, media->Body);

  WAWebProtobufsE2E::HistorySyncNotification n;
  n.set_filesha256(media->Claims.FileSHA256);
  n.set_filelength(media->Claims.FileLength);
  n.set_mediakey(media->Claims.MediaKey);
  n.set_fileencsha256(media->Claims.FileEncSHA256);
  n.set_directpath(path);
  n.set_synctype(static_cast<WAWebProtobufsE2E::HistorySyncType>(sync_type));
  n.set_enchandle(base::HexEncode(Random(16)));
  return n;
}

size_t HistoryDeletes(const MediaHost& host, const std::string& direct_path) {
  // The query is cut off because d_md is compared with the bare path; a path without '?' is kept
  // whole, since find then gives npos.
  std::string path = direct_path.substr(0, direct_path.find('?'));
  size_t n = 0;
  for (const auto& r : host.Requests()) {
    // Refused deletes are not counted, while two accepted ones for the same path count as 2.
    if (r.Method == "DELETE" && r.Status == 200 && FromB64URL(QueryParam(r.Target, "d_md")) == path) n++;
  }
  return n;
}

WAWebProtobufsE2E::Message HistorySyncMessage(const WAWebProtobufsE2E::HistorySyncNotification& notification) {
  WAWebProtobufsE2E::Message m;
  auto* pm = m.mutable_protocolmessage();
  pm->set_type(WAWebProtobufsE2E::ProtocolMessage::HISTORY_SYNC_NOTIFICATION);
  *pm->mutable_historysyncnotification() = notification;
  return m;
}

WAWebProtobufsE2E::Message AppStateKeyShareMessage(const std::vector<SharedAppStateKey>& keys) {
  WAWebProtobufsE2E::Message m;
  auto* pm = m.mutable_protocolmessage();
  pm->set_type(WAWebProtobufsE2E::ProtocolMessage::APP_STATE_SYNC_KEY_SHARE);
  // With no keys the loop never touches the key share, so the message carries its type but no key
  // share submessage.
  for (const auto& k : keys) {
    auto* key = pm->mutable_appstatesynckeyshare()->add_keys();
    key->mutable_keyid()->set_keyid(k.ID);
    key->mutable_keydata()->set_keydata(k.Data);
    key->mutable_keydata()->set_timestamp(k.Timestamp);
    key->mutable_keydata()->mutable_fingerprint()->set_rawid(k.RawID);
    key->mutable_keydata()->mutable_fingerprint()->set_currentindex(1);
    key->mutable_keydata()->mutable_fingerprint()->add_deviceindexes(0);
  }
  return m;
}

WAWebProtobufsE2E::Message LIDMigrationMessage(const std::vector<std::pair<uint64_t, uint64_t>>& pn_to_lid,
                                               uint64_t migration_timestamp) {
  // LIDMigrationMappingSyncPayload, written field by field: 1 repeated mapping
  // {1 pn, 2 assignedLid}, 2 chatDbMigrationTimestamp.
  auto varint = [](std::string& out, uint64_t v) {
    // Seven bits go out at a time, lowest first, with the high bit set on all bytes but the last:
    // 300 becomes AC 02.
    while (v >= 0x80) {
      out += static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    out += static_cast<char>(v);
  };
  std::string payload;
  for (const auto& [pn, lid] : pn_to_lid) {
    std::string entry;
    // Each tag byte is the field number shifted left by three plus the wire type: 08 and 10 are
    // varint fields 1 and 2, and 0A is length-delimited field 1.
    entry += '\x08';
    varint(entry, pn);
    entry += '\x10';
    varint(entry, lid);
    payload += '\x0a';
    // The entry is built separately because its length must precede it: pn 1 with lid 2 gives 0A
    // 04 08 01 10 02.
    varint(payload, entry.size());
    payload += entry;
  }
  payload += '\x10';
  varint(payload, migration_timestamp);
  WAWebProtobufsE2E::Message m;
  auto* pm = m.mutable_protocolmessage();
  pm->set_type(WAWebProtobufsE2E::ProtocolMessage::LID_MIGRATION_MAPPING_SYNC);
  pm->mutable_lidmigrationmappingsyncmessage()->set_encodedmappingpayload(payload);
  return m;
}

WAWebProtobufsE2E::Message PlaceholderResendMessage(const std::string& stanza_id,
                                                    const std::vector<std::string>& web_messages) {
  WAWebProtobufsE2E::Message m;
  auto* pm = m.mutable_protocolmessage();
  pm->set_type(WAWebProtobufsE2E::ProtocolMessage::PEER_DATA_OPERATION_REQUEST_RESPONSE_MESSAGE);
  auto* resp = pm->mutable_peerdataoperationrequestresponsemessage();
  resp->set_peerdataoperationrequesttype(WAWebProtobufsE2E::PeerDataOperationRequestType::PLACEHOLDER_MESSAGE_RESEND);
  resp->set_stanzaid(stanza_id);
  // Results keep the order of web_messages, and an empty text still takes up its place.
  for (const auto& w : web_messages) {
    auto* r = resp->add_peerdataoperationresult();
    if (!w.empty()) r->mutable_placeholdermessageresendresponse()->set_webmessageinfobytes(w);
  }
  return m;
}

}  // namespace velqor::testing::fakewa
