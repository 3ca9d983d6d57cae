// The media connection: the media hosts and the auth token that uploads, downloads
// and deletions need, asked of the server and reused until its time-to-live runs out.
#include "corvimbel/client/client.h"
#include "corvimbel/client/media.h"
#include "corvimbel/client/send.h"

namespace corvimbel {

base::Result<MediaConn> Client::refreshMediaConn(const base::Context& ctx, bool force) {
  // Held over the query, so that media operations arriving meanwhile wait for its
  // answer and reuse it instead of asking again.
  base::MutexLock g(sending_->media_conn_lock_);
  if (sending_->media_conn_cache_ && !force &&
      !(clock_->Now() >
        sending_->media_conn_cache_->FetchedAt + std::chrono::seconds(sending_->media_conn_cache_->TTL))) {
    return *sending_->media_conn_cache_;
  }
  auto conn = queryMediaConn(ctx);
  if (!conn) {
    // A failed or half-read answer is never kept: the next operation asks again.
    sending_->media_conn_cache_.reset();
    return base::Fail(conn.error());
  }
  sending_->media_conn_cache_ = *conn;
  return *conn;
}

base::Result<MediaConn> Client::queryMediaConn(const base::Context& ctx) {
  IqRequest q;
  q.Namespace = "w:m";
  q.Type = "set";
  q.To = types::ServerJID();
  q.Content = std::vector<binary::Node>{binary::Node{"media_conn", {}, {}}};
  auto resp = SendIQ(ctx, std::move(q));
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
