// Media connection, encryption and upload against the fake chat server and the fake
// media host (HTTPS on loopback), whose verifier decrypts what was uploaded.
#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <future>

#include "base/encoding.h"
#include "base/hash.h"
#include "corvimbel/client/media.h"
#include "testing/clienttest/account_fixture.h"
#include "testing/clienttest/send_seam.h"
#include "testing/fakewa/mediahost.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waServerSync/WAWebProtobufsServerSync.pb.h"

// After the schema headers: on Windows asio brings in windows.h, whose macros (WIN32,
// IGNORE) are also names of schema enum values.
#include <boost/asio.hpp>

namespace corvimbel {

namespace {

base::Result<MediaConn> RefreshMediaConn(Client& c, bool force = false) {
  return SendSeam::MediaOf(c).refreshMediaConn(base::Context::Background(), force);
}

using accounttest::AccountFixture;
namespace fakewa = velqor::testing::fakewa;
using binary::Node;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = char((i * 131 + 7) & 0xff);
  return s;
}

fakewa::MediaClaims ClaimsOf(const UploadResponse& r) {
  return {r.MediaKey, r.FileEncSHA256, r.FileSHA256, r.FileLength};
}

class MediaTest : public AccountFixture {
 protected:
  std::unique_ptr<fakewa::MediaHost> host;

  void SetUp() override {
    AccountFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(StartMediaHost(host));
  }
  void TearDown() override {
    client.reset();
    host.reset();
    AccountFixture::TearDown();
  }

  base::Result<UploadResponse> Upload(std::string_view data, const MediaType& type = MediaDocument) {
    return client->Upload(ctx, data, type);
  }

  // Answers media_conn with this node as the result's only child, counting the queries.
  std::shared_ptr<std::atomic<int>> AnswerMediaConn(Node mc) {
    auto n = std::make_shared<std::atomic<int>>(0);
    server->OnIQ("w:m", "set", [mc = std::move(mc), n](fakewa::Session&, const Node& iq) -> std::optional<Node> {
      (*n)++;
      return fakewa::ResultFor(iq, {mc});
    });
    return n;
  }
};

TEST_F(MediaTest, UploadedBodiesDecryptToTheFile) {
  Connect();
  // Empty, one short of a block, a whole block (a full block of padding), one past it,
  // and a document the size of an invoice PDF.
  for (size_t n : {size_t(0), size_t(15), size_t(16), size_t(17), size_t(187'421)}) {
    SCOPED_TRACE(n);
    std::string file = Pattern(n);
    auto r = Upload(file);
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_EQ(r->FileLength, n);
    EXPECT_EQ(r->FileSHA256, base::Sha256(file));
    EXPECT_EQ(r->MediaKey.size(), 32u);
    EXPECT_TRUE(r->StreamingSidecar.empty());
    auto body = host->Body(r->DirectPath);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->size(), (n / 16 + 1) * 16 + 10);
    auto st = host->Verify(r->DirectPath, MediaDocument, ClaimsOf(*r), file);
    EXPECT_TRUE(st) << st.error().What();
    // The host's JSON fills the rest.
    auto up = host->Uploads().back();
    EXPECT_EQ(r->DirectPath, up.DirectPath);
    EXPECT_EQ(r->URL, "https://" + host->Host() + up.DirectPath + "&mms3=true");
    EXPECT_EQ(r->Handle, up.Handle);
    EXPECT_EQ(r->ObjectID, up.ObjectID);
  }
  EXPECT_EQ(host->Uploads().size(), 5u);
  EXPECT_EQ(host->MediaConnQueries(), 1u);  // all within the time-to-live
  for (const auto& r : host->Requests()) EXPECT_EQ(r.Refusal, "") << r.Target;
  // The verifier is no rubber stamp: a wrong key, a flipped byte or another file fail.
  std::string file = Pattern(100);
  auto r = Upload(file);
  ASSERT_TRUE(r) << r.error().What();
  auto claims = ClaimsOf(*r);
  claims.MediaKey[0] ^= 1;
  EXPECT_FALSE(host->Verify(r->DirectPath, MediaDocument, claims, file));
  EXPECT_FALSE(host->Verify(r->DirectPath, MediaImage, ClaimsOf(*r), file));
  std::string other = file;
  other[99] ^= 1;
  EXPECT_FALSE(host->Verify(r->DirectPath, MediaDocument, ClaimsOf(*r), other));
}

TEST_F(MediaTest, RequestFormOnTheWire) {
  Connect();
  std::string file = Pattern(1000);
  auto r = Upload(file, MediaImage);
  ASSERT_TRUE(r) << r.error().What();
  auto reqs = host->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& q = reqs[0];
  EXPECT_EQ(q.Method, "POST");
  EXPECT_EQ(q.MMSType, "image");
  // The token is the padded URL-safe Base64 of the body's hash: "=" in the path,
  // percent-escaped in the query, auth before token.
  std::string token = base::Base64Encode(r->FileEncSHA256);
  for (auto& ch : token) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
  ASSERT_EQ(token.size(), 44u);
  EXPECT_EQ(q.Token, token);
  std::string escaped = token.substr(0, 43) + "%3D";
  EXPECT_EQ(q.Target, "/mms/image/" + token + "?auth=media-auth-1&token=" + escaped);
  EXPECT_EQ(q.Refusal, "");
}

TEST_F(MediaTest, StreamingSidecarWindows) {
  std::string iv = Pattern(16), mac_key = std::string(32, '\x5a');
  auto mac10 = [&](std::string_view data) {
    unsigned char out[32];
    unsigned int n = 0;
    HMAC(EVP_sha256(), mac_key.data(), int(mac_key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out, &n);
    return std::string(reinterpret_cast<const char*>(out), 10);
  };
  for (size_t len : {size_t(26), size_t(65'536), size_t(65'537), size_t(131'072 + 5)}) {
    SCOPED_TRACE(len);
    std::string body = Pattern(len);
    std::string sc = makeStreamingSidecar(iv, mac_key, body);
    size_t chunks = (len + 65'535) / 65'536;
    ASSERT_EQ(sc.size(), chunks * 10);
    for (size_t i = 0; i < chunks; i++) {
      std::string before = i == 0 ? iv : body.substr(i * 65'536 - 16, 16);
      EXPECT_EQ(sc.substr(i * 10, 10), mac10(before + body.substr(i * 65'536, 65'536))) << "window " << i;
    }
  }
  // A video upload carries it; its keys are the video's.
  Connect();
  std::string file = Pattern(70'000);
  auto r = Upload(file, MediaVideo);
  ASSERT_TRUE(r) << r.error().What();
  ASSERT_EQ(r->StreamingSidecar.size(), 20u);
  auto keys = getMediaKeys(r->MediaKey, MediaVideo);
  EXPECT_EQ(r->StreamingSidecar, makeStreamingSidecar(keys.IV, keys.MACKey, *host->Body(r->DirectPath)));
  EXPECT_TRUE(host->Verify(r->DirectPath, MediaVideo, ClaimsOf(*r), file));
}

TEST_F(MediaTest, FailedUploads) {
  Connect();
  struct Case {
    const char* name;
    int status;
    bool omit_url, omit_path;
    std::string want;
  };
  std::vector<Case> cases = {
      {"201 is not success", 201, false, false, "upload failed with status code 201"},
      {"server error", 500, false, false, "upload failed with status code 500"},
      {"answer without url", 0, true, false, "upload response has no url"},
      {"answer without direct path", 0, false, true, "upload response has no direct_path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.status) host->FailUploads(c.status);
    host->OmitFromAnswer(c.omit_url, c.omit_path);
    auto r = Upload(Pattern(64));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), c.want);
  }
  host->OmitFromAnswer(false, false);
  EXPECT_TRUE(Upload(Pattern(64)));
}

TEST_F(MediaTest, RefusedAuthFetchesTheMediaConnectionAnew) {
  Connect();
  ASSERT_TRUE(Upload(Pattern(10)));
  ASSERT_EQ(host->MediaConnQueries(), 1u);
  // The server revoked the token before its time-to-live ran out.
  host->SetAuth("media-auth-2");
  auto r = Upload(Pattern(20));
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(host->MediaConnQueries(), 2u);
  auto reqs = host->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].Status, 401);
  EXPECT_EQ(reqs[2].Status, 200);
  EXPECT_EQ(reqs[2].Auth, "media-auth-2");
  // A host that keeps refusing fails the upload after the one fresh try.
  host->FailUploads(403, 2);
  r = Upload(Pattern(30));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "upload failed with status code 403");
  EXPECT_EQ(host->MediaConnQueries(), 3u);
}

TEST_F(MediaTest, MediaConnectionCache) {
  Connect();
  host->SetMediaConnAnswer({.TTL = 60});
  ASSERT_TRUE(RefreshMediaConn(*client));
  ASSERT_TRUE(RefreshMediaConn(*client));
  EXPECT_EQ(host->MediaConnQueries(), 1u);
  clock->Advance(60s);  // not after FetchedAt + TTL yet
  ASSERT_TRUE(RefreshMediaConn(*client));
  EXPECT_EQ(host->MediaConnQueries(), 1u);
  clock->Advance(1ms);
  ASSERT_TRUE(RefreshMediaConn(*client));
  EXPECT_EQ(host->MediaConnQueries(), 2u);
  ASSERT_TRUE(RefreshMediaConn(*client, true));  // forced
  EXPECT_EQ(host->MediaConnQueries(), 3u);
  // A time-to-live of 0 serves one operation.
  host->SetMediaConnAnswer({.TTL = 0});
  ASSERT_TRUE(RefreshMediaConn(*client, true));
  clock->Advance(1ms);
  auto mc = RefreshMediaConn(*client);
  ASSERT_TRUE(mc);
  EXPECT_EQ(host->MediaConnQueries(), 5u);
  EXPECT_EQ(mc->Auth, "media-auth-1");
  EXPECT_EQ(mc->TTL, 0);
  EXPECT_EQ(mc->AuthTTL, 21600);
  EXPECT_EQ(mc->MaxBuckets, 12);
  EXPECT_EQ(mc->FetchedAt, clock->Now());
  ASSERT_EQ(mc->Hosts.size(), 1u);
  EXPECT_EQ(mc->Hosts[0].Hostname, host->Host());
}

TEST_F(MediaTest, ConcurrentUploadsShareOneQuery) {
  Connect();
  std::vector<std::future<base::Result<UploadResponse>>> ups;
  ups.reserve(4);
  for (int i = 0; i < 4; i++) {
    ups.push_back(std::async(std::launch::async, [this, i] { return Upload(Pattern(100 + i)); }));
  }
  for (auto& f : ups) EXPECT_TRUE(f.get());
  EXPECT_EQ(host->MediaConnQueries(), 1u);
}

TEST_F(MediaTest, MediaConnectionAnswers) {
  Connect();
  Node good{"media_conn",
            {{"auth", "a"}, {"ttl", "10"}, {"auth_ttl", "20"}, {"max_buckets", "3"}},
            std::vector<Node>{Node{"host", {{"hostname", "one.test"}}, {}}, Node{"bucket", {}, {}},
                              Node{"host", {{"hostname", "two.test"}}, {}}}};
  auto n = AnswerMediaConn(good);
  auto mc = RefreshMediaConn(*client);
  ASSERT_TRUE(mc) << mc.error().What();
  ASSERT_EQ(mc->Hosts.size(), 2u);
  EXPECT_EQ(mc->Hosts[0].Hostname, "one.test");
  EXPECT_EQ(mc->Hosts[1].Hostname, "two.test");
  EXPECT_EQ(LogCount("Unexpected child in media_conn element: <bucket"), 1u);

  struct Case {
    const char* name;
    Node answer;
    std::string want;
  };
  std::vector<Case> cases = {
      {"no auth", Node{"media_conn", {{"ttl", "10"}, {"auth_ttl", "20"}, {"max_buckets", "3"}}, {}},
       "failed to parse media connections: [didn't find required attribute 'auth']"},
      {"ttl not a number",
       Node{"media_conn", {{"auth", "a"}, {"ttl", "x"}, {"auth_ttl", "20"}, {"max_buckets", "3"}}, {}},
       "failed to parse media connections: [failed to parse int in attribute 'ttl': \"x\" is not a whole "
       "number]"},
      {"host without hostname",
       Node{"media_conn",
            {{"auth", "a"}, {"ttl", "10"}, {"auth_ttl", "20"}, {"max_buckets", "3"}},
            std::vector<Node>{Node{"host", {{"hostname", "one.test"}}, {}}, Node{"host", {}, {}}}},
       "failed to parse media connection host: [didn't find required attribute 'hostname']"},
      {"other first child", Node{"error", {}, {}}, "failed to query media connections: unexpected child tag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A good answer is cached first; the bad one (forced) must empty the cache, so
    // the next operation asks again instead of reusing anything.
    n = AnswerMediaConn(good);
    ASSERT_TRUE(RefreshMediaConn(*client, true));
    auto bad = AnswerMediaConn(c.answer);
    auto r = RefreshMediaConn(*client, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), c.want);
    n = AnswerMediaConn(good);
    ASSERT_TRUE(RefreshMediaConn(*client));
    EXPECT_EQ(*n, 1);
    EXPECT_EQ(*bad, 1);
  }
}

TEST_F(MediaTest, NoHostAndNoConnection) {
  MakeClient();
  // Not connected: the request layer's error stays recognisable inside.
  auto r = Upload("x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(),
            "failed to refresh media connections: failed to query media connections: websocket not connected");
  EXPECT_TRUE(r.error().Is(ErrNotConnected));
  EXPECT_EQ(host->Requests().size(), 0u);
  Connect();
  AnswerMediaConn(Node{"media_conn", {{"auth", "a"}, {"ttl", "10"}, {"auth_ttl", "20"}, {"max_buckets", "3"}}, {}});
  r = Upload("x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "failed to prepare request: the media connection lists no host");
  auto st = client->DeleteMedia(ctx, MediaDocument, "/v/x.enc", "", std::string(32, 'h'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "failed to prepare request: the media connection lists no host");
}

TEST_F(MediaTest, HostOverrideAndDeletion) {
  auto o = Options();
  o.MediaHostOverride = host->Host();
  Connect(o);
  host->SetMediaConnAnswer({.Hosts = {"mmg.test.invalid", "other.test.invalid"}});
  std::string file = Pattern(300);
  auto r = Upload(file);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_TRUE(host->Verify(r->DirectPath, MediaDocument, ClaimsOf(*r), file));

  ASSERT_TRUE(client->DeleteMedia(ctx, MediaDocument, "", "h", r->FileEncSHA256));  // nothing to delete
  ASSERT_EQ(host->Requests().size(), 1u);
  linked.device->SetCompanionMetaNonce("nonce-1");
  auto st = client->DeleteMedia(ctx, MediaDocument, r->DirectPath, r->Handle, r->FileEncSHA256);
  ASSERT_TRUE(st) << st.error().What();
  auto del = host->Requests().back();
  EXPECT_EQ(del.Method, "DELETE");
  EXPECT_EQ(del.Refusal, "");
  std::string token = base::Base64URLEncode(r->FileEncSHA256, true);
  std::string path = r->DirectPath.substr(0, r->DirectPath.find('?'));
  EXPECT_EQ(del.Target, "/mms/document/" + token + "?auth=media-auth-1&d_md=" + base::Base64URLEncode(path, false) +
                            "&e_handle=" + r->Handle + "&token=" + token.substr(0, 43) + "%3D");
}

TEST_F(MediaTest, StalledHostsEndTheTransfer) {
  // A host that never completes the TLS handshake, and one that takes the request and
  // never answers: both end on the client's own limits, long before any deadline.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::string silent_host = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());

  auto o = Options();
  o.MediaConnectTimeout = 300ms;
  o.MediaLowSpeedLimit = 1000;
  o.MediaLowSpeedTime = 1s;
  Connect(o);
  host->SetMediaConnAnswer({.Hosts = {silent_host}});
  auto start = std::chrono::steady_clock::now();
  auto r = Upload("x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().What().starts_with("failed to execute request: ")) << r.error().What();
  // The hosts never answer: only the client's limits end the transfer, and well
  // within many times their length.
  const auto ends_by = 30 * o.MediaLowSpeedTime;
  EXPECT_LT(std::chrono::steady_clock::now() - start, ends_by);

  host->SetMediaConnAnswer({});
  ASSERT_TRUE(RefreshMediaConn(*client, true));
  host->StallUploads(true);
  start = std::chrono::steady_clock::now();
  r = Upload("y");
  host->StallUploads(false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().What().starts_with("failed to execute request: ")) << r.error().What();
  EXPECT_LT(std::chrono::steady_clock::now() - start, ends_by);
}

// ---- Download ----

WAWebProtobufsE2E::DocumentMessage DocumentOf(const UploadResponse& r) {
  WAWebProtobufsE2E::DocumentMessage d;
  d.set_directpath(r.DirectPath);
  d.set_mediakey(r.MediaKey);
  d.set_fileencsha256(r.FileEncSHA256);
  d.set_filesha256(r.FileSHA256);
  d.set_filelength(r.FileLength);
  return d;
}

TEST_F(MediaTest, DownloadRoundTripAndMediaTypes) {
  Connect();
  std::string file = Pattern(70'001);
  auto up = Upload(file);
  ASSERT_TRUE(up) << up.error().What();
  auto got = client->Download(ctx, DocumentOf(*up));
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ(*got, file);
  auto get = host->Requests().back();
  EXPECT_EQ(get.Method, "GET");
  EXPECT_EQ(get.Target, up->DirectPath + "&hash=" + base::Base64URLEncode(up->FileEncSHA256, true) +
                            "&mms-type=document&__wa-mms=");
  EXPECT_EQ(get.Refusal, "");

  // An app-state blob reference is a medium of its own type.
  up = Upload(file, MediaAppState);
  ASSERT_TRUE(up);
  WAWebProtobufsServerSync::ExternalBlobReference ref;
  ref.set_directpath(up->DirectPath);
  ref.set_mediakey(up->MediaKey);
  ref.set_fileencsha256(up->FileEncSHA256);
  ref.set_filesha256(up->FileSHA256);
  EXPECT_EQ(GetMediaType(ref), MediaAppState);
  got = client->Download(ctx, ref);
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ(*got, file);

  // Refused before any request.
  size_t before = host->Requests().size();
  WAWebProtobufsE2E::Message plain;
  auto r = client->Download(ctx, plain);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "unknown media type Message");
  EXPECT_TRUE(r.error().Is(ErrUnknownMediaType));
  WAWebProtobufsE2E::DocumentMessage no_path;
  r = client->Download(ctx, no_path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "no url present");
  auto d = DocumentOf(*up);
  d.set_directpath("v/t62/x.enc");
  r = client->Download(ctx, d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "media download path does not start with slash: v/t62/x.enc");
  EXPECT_EQ(host->Requests().size(), before);
}

TEST_F(MediaTest, DownloadChecksTheBody) {
  Connect();
  std::string file = Pattern(500);
  auto up = Upload(file);
  ASSERT_TRUE(up);
  std::string body = *host->Body(up->DirectPath);
  std::string flipped = body;
  flipped[3] ^= 1;
  struct Case {
    const char* name;
    std::string stored;
    std::function<void(WAWebProtobufsE2E::DocumentMessage&)> edit;
    std::string want;
  };
  std::vector<Case> cases = {
      {"ten bytes", "0123456789", [](auto& d) { d.set_fileencsha256(base::Sha256("0123456789")); },
       "failed to download media from last host: file too short"},
      {"body not the hashed one", body, [](auto& d) { d.set_fileencsha256(base::Sha256("other")); },
       "failed to download media from last host: hash of media ciphertext doesn't match"},
      {"changed body", flipped, [&](auto& d) { d.set_fileencsha256(base::Sha256(flipped)); },
       "failed to download media from last host: invalid media hmac"},
      {"no plaintext hash", body, [](auto& d) { d.clear_filesha256(); }, "hash of media plaintext doesn't match"},
      {"short checksum", body, [](auto& d) { d.set_fileencsha256("abc"); },
       "failed to download media from last host: invalid checksum length: expected 32, got 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host->Put(up->DirectPath, c.stored);
    auto d = DocumentOf(*up);
    c.edit(d);
    size_t before = host->Requests().size();
    auto r = client->Download(ctx, d);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), c.want);
    // None of these is worth another try; with one host nothing else is asked. Only
    // the plaintext mismatch is final on any host: the others would try the next one.
    EXPECT_LE(host->Requests().size(), before + 1);
  }
}

TEST_F(MediaTest, DownloadHostStatuses) {
  Connect();
  std::string file = Pattern(100);
  auto up = Upload(file);
  ASSERT_TRUE(up);
  // Two names for the one fake host, so a move to the next host shows as a second GET.
  host->SetMediaConnAnswer({.Hosts = {host->Host(), host->Host()}});
  ASSERT_TRUE(RefreshMediaConn(*client, true));
  auto gets = [&] {
    size_t n = 0;
    for (const auto& q : host->Requests()) n += q.Method == "GET";
    return n;
  };

  // 404 ends the download at once: no retry, no other host.
  host->FailDownloads({404});
  size_t before = gets();
  auto r = client->Download(ctx, DocumentOf(*up));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "download failed with status code 404");
  EXPECT_TRUE(IsDownloadHTTPError(r.error(), 404));
  EXPECT_EQ(gets() - before, 1u);

  // 500 is not retried on that host, but the next host is tried.
  host->FailDownloads({500});
  before = gets();
  r = client->Download(ctx, DocumentOf(*up));
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(gets() - before, 2u);
  EXPECT_EQ(LogCount("Failed to download media: download failed with status code 500, trying with next host..."), 1u);

  // 503 four times, then the body: waits of 1, 2, 3 and 4 s on the client's clock.
  host->FailDownloads({503, 503, 503, 503});
  auto f = std::async(std::launch::async, [&] { return client->Download(ctx, DocumentOf(*up)); });
  for (int s = 1; s <= 4; s++) {
    ASSERT_TRUE(clock->WaitPendingAt(clock->Now() + std::chrono::seconds(s))) << "wait " << s;
    clock->Advance(std::chrono::seconds(s));
  }
  r = f.get();
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(*r, file);
  EXPECT_EQ(LogCount("retrying in 4s..."), 1u);

  // The host's Retry-After decides the wait; five failures end on that host.
  host->FailDownloads({503, 503, 503, 503, 503, 404}, "7");
  f = std::async(std::launch::async, [&] { return client->Download(ctx, DocumentOf(*up)); });
  for (int i = 0; i < 4; i++) {
    ASSERT_TRUE(clock->WaitPendingAt(clock->Now() + 7s)) << "wait " << i;
    clock->Advance(7s);
  }
  r = f.get();
  ASSERT_FALSE(r);
  // The last host's 404 ends it.
  EXPECT_EQ(r.error().What(), "download failed with status code 404");
}
}  // namespace
}  // namespace corvimbel
