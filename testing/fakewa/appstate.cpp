/*
 * Serves app-state fetches from collections that a test fills in beforehand. The scripting calls
 * and Answer share one mutex, so a test may change a collection while a connection is being
 * served. A fetch that names a collection is logged first, then uses up at most one queued fault,
 * and only after that are a snapshot and one page of patches put together. The snapshot's own
 * bytes stay out of the answer, which carries a serialised reference to where they were stored.
 */
#include "testing/fakewa/appstate.h"

namespace velqor::testing::fakewa {

namespace {

using WAWebProtobufsServerSync::SyncdPatch;

uint64_t VersionOf(const SyncdPatch& p) { return p.version().version(); }

corvimbel::binary::Bytes ToBytes(const std::string& s) { return corvimbel::binary::Bytes(s.begin(), s.end()); }

}  // namespace

AppStateServer::AppStateServer(WAServer& server) {
  server.OnIQ("w:sync:app:state", "set", [this](Session&, const Node& iq) { return Answer(iq); });
}

void AppStateServer::SetSnapshot(const std::string& name, WAWebProtobufsServerSync::SyncdSnapshot snapshot) {
  base::MutexLock g(mu_);
  collections_[name].snapshot = std::move(snapshot);
}

void AppStateServer::AddPatch(const std::string& name, SyncdPatch patch) {
  base::MutexLock g(mu_);
  auto& c = collections_[name];
  // Dropping the old patch of this version first keeps versions unique, so one page cannot carry
  // the same version twice.
  std::erase_if(c.patches, [&](const SyncdPatch& p) { return VersionOf(p) == VersionOf(patch); });
  c.patches.push_back(std::move(patch));
  // Answer stops at the first patch beyond a full page, so this order decides what a page holds:
  // with versions 5, 3 and 4 added and a page of two, a client at 2 gets 3 and 4.
  std::stable_sort(c.patches.begin(), c.patches.end(),
                   [](const SyncdPatch& a, const SyncdPatch& b) { return VersionOf(a) < VersionOf(b); });
}

void AppStateServer::ServeBlobsFrom(MediaHost& host) {
  base::MutexLock g(mu_);
  media_host_ = &host;
}

void AppStateServer::SetPageSize(size_t n) {
  base::MutexLock g(mu_);
  // A page size of 0 would count as full before the first patch, and the client would be told of
  // more patches without ever getting one.
  page_size_ = n ? n : 1;
}

void AppStateServer::FailNext(const std::string& name, Fault fault, int backoff_seconds) {
  base::MutexLock g(mu_);
  collections_[name].faults.emplace_back(fault, backoff_seconds);
}

base::Result<std::string> AppStateServer::Download(const WAWebProtobufsServerSync::ExternalBlobReference& ref) const {
  base::MutexLock g(mu_);
  auto it = blobs_.find(ref.directpath());
  if (it == blobs_.end()) return base::Fail("download failed with status code 404");
  return it->second;
}

std::vector<AppStateServer::Request> AppStateServer::Requests() const {
  base::MutexLock g(mu_);
  return requests_;
}

std::optional<Node> AppStateServer::Answer(const Node& iq) {
  auto [asked, found] = iq.GetOptionalChildByTag("sync", "collection");
  if (!found) return ErrorFor(iq, 400, "bad-request");
  auto ag = asked.AttrGetter();
  Request req;
  req.Name = ag.OptionalString("name");
  req.Snapshot = ag.OptionalString("return_snapshot") == "true";
  uint64_t from = 0;
  // Without a version the fetch starts from 0, and the log keeps it apart from a request that sent
  // 0.
  if (asked.Attrs.contains("version")) {
    from = ag.GetUint64("version", true).first;
    req.Version = from;
  }

  base::MutexLock g(mu_);
  requests_.push_back(req);
  auto& c = collections_[req.Name];
  std::optional<Fault> fault;
  int backoff = 0;
  if (!c.faults.empty()) {
    // One entry is used per fetch, and None uses its turn too: None followed by Error500 lets the
    // first fetch through and fails the second.
    std::tie(fault, backoff) = c.faults.front();
    c.faults.erase(c.faults.begin());
  }
  if (fault == Fault::RateLimit) {
    Node err = ErrorFor(iq, 429, "rate-overlimit");
    if (backoff > 0) {
      auto& child = (*err.Content.AsNodes())[0];
      child.Attrs["backoff"] = std::to_string(backoff);
    }
    return err;
  }
  if (fault == Fault::Error500) return ErrorFor(iq, 500, "internal-server-error");
  if (fault == Fault::NoCollection) return ResultFor(iq, {Node{"sync", {}, {}}});

  corvimbel::binary::Attrs attrs{{"name", req.Name}};
  std::vector<Node> children;
  bool give_snapshot = c.snapshot && (req.Snapshot || fault == Fault::UnaskedSnapshot);
  if (give_snapshot) {
    WAWebProtobufsServerSync::ExternalBlobReference ref;
    std::string blob = c.snapshot->SerializeAsString();
    if (media_host_) {
      auto enc = EncryptMedia(blob, "WhatsApp App State Keys");
      if (!enc) return ErrorFor(iq, 500, "internal-server-error");
      std::string path = "/mms/md-app-state/snapshot-" + std::to_string(++blob_counter_) + "?ccb=9-4";
      media_host_->Put(path, enc->Body);
      ref.set_directpath(path);
      ref.set_mediakey(enc->Claims.MediaKey);
      ref.set_filesha256(enc->Claims.FileSHA256);
      ref.set_fileencsha256(enc->Claims.FileEncSHA256);
      ref.set_filesizebytes(blob.size());
    } else {
      std::string path = "/appstate/" + req.Name + "/snapshot-" + std::to_string(++blob_counter_);
      blobs_[path] = blob;
      ref.set_directpath(path);
      ref.set_mediakey(std::string(32, '\x01'));
      ref.set_filesizebytes(blob.size());
    }
    children.push_back(Node{"snapshot", {}, ToBytes(ref.SerializeAsString())});
    // A snapshot that was asked for moves the start to its own version: at 10, with patches 9 to
    // 12, only 11 and 12 follow. An unasked one leaves the client's version as the start.
    if (req.Snapshot) from = c.snapshot->version().version();
  }
  std::vector<Node> patches;
  bool more = false;
  if (fault == Fault::StuckMore) {
    more = true;
  } else {
    for (const auto& p : c.patches) {
      if (VersionOf(p) <= from) continue;
      if (patches.size() == page_size_) {
        more = true;
        break;
      }
      patches.push_back(Node{"patch", {}, ToBytes(p.SerializeAsString())});
    }
  }
  // The version named is that of the last patch handed out, counting on versions without gaps:
  // from 3, with patches 4, 5 and 6 and a page of two, it is 5. Without patches it stays at the
  // start.
  uint64_t version = from;
  for (const auto& p : c.patches) {
    if (VersionOf(p) > from && VersionOf(p) <= from + patches.size()) version = VersionOf(p);
  }
  attrs["version"] = std::to_string(version);
  if (more) attrs["has_more_patches"] = "true";
  if (!patches.empty()) children.push_back(Node{"patches", {}, std::move(patches)});
  Node collection{"collection", std::move(attrs), {}};
  if (!children.empty()) collection.Content = std::move(children);
  return ResultFor(iq, {Node{"sync", {}, std::vector<Node>{std::move(collection)}}});
}

}  // namespace velqor::testing::fakewa
