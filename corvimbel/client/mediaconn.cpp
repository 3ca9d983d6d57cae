// The media connection: the media hosts and the auth token that uploads, downloads
// and deletions need, asked of the server and reused until its time-to-live runs out;
// and the client's media operations, which the Media type carries out.
#include "corvimbel/client/client.h"
#include "corvimbel/client/media.h"

namespace corvimbel {

Media::Media(Deps deps)
    : deps_(std::move(deps)), store_(deps_.store), opts_(*deps_.opts), clock_(deps_.clock), log_(deps_.log) {}

void Client::makeMedia() {
  Media::Deps media;
  media.store = store_;
  media.clock = clock_;
  media.log = log_;
  media.opts = &opts_;
  media.send_iq = [this](const base::Context& ctx, IqRequest q) { return SendIQ(ctx, std::move(q)); };
  media_ = std::make_unique<Media>(std::move(media));
}

base::Result<UploadResponse> Client::Upload(const base::Context& ctx, std::string_view plaintext,
                                            const MediaType& type) {
  return media_->Upload(ctx, plaintext, type);
}

base::Status Client::DeleteMedia(const base::Context& ctx, const MediaType& type, const std::string& direct_path,
                                 const std::string& handle, std::string_view enc_sha256) {
  return media_->DeleteMedia(ctx, type, direct_path, handle, enc_sha256);
}

base::Result<std::string> Client::Download(const base::Context& ctx, const google::protobuf::Message& msg) {
  return media_->Download(ctx, msg);
}

base::Result<std::string> Client::DownloadMediaWithPath(const base::Context& ctx, const std::string& direct_path,
                                                        std::string_view enc_sha256, bool missing_hash_ok,
                                                        std::string_view file_sha256, std::string_view media_key,
                                                        const MediaType& type, std::string mms_type) {
  return media_->DownloadMediaWithPath(ctx, direct_path, enc_sha256, missing_hash_ok, file_sha256, media_key, type,
                                       std::move(mms_type));
}

base::Result<MediaConn> Media::refreshMediaConn(const base::Context& ctx, bool force) {
  // Held over the query, so that media operations arriving meanwhile wait for its
  // answer and reuse it instead of asking again.
  base::MutexLock g(media_conn_lock_);
  if (media_conn_cache_ && !force &&
      !(clock_->Now() > media_conn_cache_->FetchedAt + std::chrono::seconds(media_conn_cache_->TTL))) {
    return *media_conn_cache_;
  }
  auto conn = queryMediaConn(ctx);
  if (!conn) {
    // A failed or half-read answer is never kept: the next operation asks again.
    media_conn_cache_.reset();
    return base::Fail(conn.error());
  }
  media_conn_cache_ = *conn;
  return *conn;
}

base::Result<MediaConn> Media::queryMediaConn(const base::Context& ctx) {
  IqRequest q;
  q.Namespace = "w:m";
  q.Type = "set";
  q.To = types::ServerJID();
  q.Content = std::vector<binary::Node>{binary::Node{"media_conn", {}, {}}};
  auto resp = deps_.send_iq(ctx, std::move(q));
  if (!resp) return base::Fail(base::Error("failed to query media connections: " + resp.error().What(), resp.error()));
  const auto& children = resp->GetChildren();
  if (children.empty() || children[0].Tag != "media_conn") {
    return base::Fail("failed to query media connections: unexpected child tag");
  }
  const binary::Node& mc = children[0];
  MediaConn conn;
  conn.FetchedAt = clock_->Now();
  auto ag = mc.AttrGetter();
  conn.Auth = ag.String("auth");
  conn.TTL = ag.Int("ttl");
  conn.AuthTTL = ag.Int("auth_ttl");
  conn.MaxBuckets = ag.Int("max_buckets");
  if (!ag.OK()) {
    return base::Fail(base::Error("failed to parse media connections: " + ag.Error().What(), ag.Error()));
  }
  for (const auto& child : mc.GetChildren()) {
    if (child.Tag != "host") {
      log_->Warnf("Unexpected child in media_conn element: {}", child.String());
      continue;
    }
    auto hag = child.AttrGetter();
    MediaConnHost host{hag.String("hostname")};
    if (!hag.OK()) {
      return base::Fail(base::Error("failed to parse media connection host: " + hag.Error().What(), hag.Error()));
    }
    conn.Hosts.push_back(std::move(host));
  }
  return conn;
}

}  // namespace corvimbel
