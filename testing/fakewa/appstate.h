// The fake server's app-state collections: it answers the "w:sync:app:state" fetches of
// a client from patches and snapshots that a test scripts per collection (built with
// testing/appstate), pages them with has_more_patches, hands snapshots out as external
// blob references that Download serves (or, once ServeBlobsFrom is called, that a media
// host serves encrypted as app-state media, as the real servers do), and can fail a fetch in the ways the real
// server does.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "testing/fakewa/mediahost.h"
#include "testing/fakewa/wa.h"
#include "waServerSync/WAWebProtobufsServerSync.pb.h"

namespace velqor::testing::fakewa {

class AppStateServer {
 public:
  // Installs the answer to app-state fetches on the server.
  explicit AppStateServer(WAServer& server);

  // The collection's snapshot (replacing an earlier one); patches at or below its
  // version are no longer handed out with it.
  void SetSnapshot(const std::string& name, WAWebProtobufsServerSync::SyncdSnapshot snapshot);
  // A patch of the collection, replacing one of the same version (patches are kept in
  // version order).
  void AddPatch(const std::string& name, WAWebProtobufsServerSync::SyncdPatch patch);
  // At most this many patches per answer; has_more_patches tells the client there are more.
  void SetPageSize(size_t n);

  enum class Fault {
    None,             // answer normally (to fail a later exchange of one fetch)
    RateLimit,        // 429 with a backoff attribute (none when backoff_seconds is 0)
    NoCollection,     // a result without the collection element
    UnaskedSnapshot,  // the snapshot also in an answer that did not ask for one
    StuckMore,        // has_more_patches without any patch
    Error500,         // an internal server error
  };
  // Fails the next fetch of the collection this way (queued; each is used once).
  void FailNext(const std::string& name, Fault fault, int backoff_seconds = 0);

  // From now on snapshots are handed out encrypted on this media host, their references
  // carrying the media key and hashes; Download no longer has them.
  void ServeBlobsFrom(MediaHost& host);

  // The blob of an external reference that an answer carried.
  base::Result<std::string> Download(const WAWebProtobufsServerSync::ExternalBlobReference& ref) const;

  struct Request {
    std::string Name;
    bool Snapshot = false;
    std::optional<uint64_t> Version;  // absent when the request carried none
  };
  std::vector<Request> Requests() const;

 private:
  struct Collection {
    std::optional<WAWebProtobufsServerSync::SyncdSnapshot> snapshot;
    std::vector<WAWebProtobufsServerSync::SyncdPatch> patches;
    std::vector<std::pair<Fault, int>> faults;
  };
  std::optional<Node> Answer(const Node& iq);

  mutable base::Mutex mu_;
  std::map<std::string, Collection> collections_ GUARDED_BY(mu_);
  std::map<std::string, std::string> blobs_ GUARDED_BY(mu_);  // direct path -> bytes
  size_t page_size_ GUARDED_BY(mu_) = 100;
  size_t blob_counter_ GUARDED_BY(mu_) = 0;
  MediaHost* media_host_ GUARDED_BY(mu_) = nullptr;
  std::vector<Request> requests_ GUARDED_BY(mu_);
};

}  // namespace velqor::testing::fakewa
