// The private section of Client: the helpers of each concern, by the files that
// implement them, the test peers that reach them, and the state. client.h includes it
// inside the class, after "private:"; nothing else includes it. The formatter sees it
// alone, not inside the class, and would take away the members' indentation.
// clang-format off

  friend struct ClientTestPeer;
  friend struct GroupTestPeer;
  friend struct UsyncTestPeer;
  friend struct AccountTestPeer;  // the app-state and account notification tests
  friend struct ClientSeam;       // options and event dispatch for tests
  struct Connection;
  struct HandlerState;
  struct HandlerWait;

  Client(std::shared_ptr<store::Device> device, ClientOptions opts);
  // Builds the parts that are types of their own, each with what it needs of the client.
  void makeParts();
  void makeReceiver();  // receiver.cpp
  void makeNotifications();  // notification.cpp

  // ---- Operations only the client's own parts call ----
  // True when a handler reported failure.
  bool DispatchEvent(const Event& evt);
  // Sends without waiting: the waiter's channel and the bytes sent. The id is
  // written back into query.
  struct AsyncIQ {
    std::shared_ptr<base::Chan<binary::Node>> Waiter;
    binary::Bytes Data;
  };
  base::Result<AsyncIQ> SendIQAsyncAndGetData(const base::Context& ctx, IqRequest& query);
  // The bytes sent (flag byte and encoding).
  base::Result<binary::Bytes> SendNodeAndGetData(const base::Context& ctx, const binary::Node& node);
  base::Status SendNode(const base::Context& ctx, const binary::Node& node);
  std::string GenerateRequestID();
  // The resend after a reconnect, shared with message sending.
  base::Result<binary::Node> RetryFrame(const base::Context& ctx, const std::string& kind, const std::string& id,
                                        const binary::Node& ended_by, base::Duration timeout,
                                        const binary::Bytes& data);
  // The certificate check of the handshake.
  base::Status VerifyServerCert(std::span<const uint8_t> cert_bytes, std::span<const uint8_t> static_key) const;
  // Names from incoming messages and history (the receiver's; receiver.cpp forwards them).
  void updatePushName(const base::Context& ctx, const types::JID& user, const types::JID& user_alt,
                      const std::optional<types::MessageInfo>& info, const std::string& name);
  void updateBusinessName(const base::Context& ctx, const types::JID& user, const types::JID& user_alt,
                          const std::optional<types::MessageInfo>& info, const std::string& name);
  void handleHistoricalPushNames(const base::Context& ctx, const std::vector<HistoricalPushName>& names);

  // One sent message as the retry answer needs it again; one of the two is set.
  struct RecentMessage {
    std::shared_ptr<const WAWebProtobufsE2E::Message> wa;
    std::shared_ptr<const WAMsgApplication::MessageApplication> fb;
    bool IsEmpty() const { return !wa && !fb; }
  };
  static constexpr size_t RecentMessagesSize = 256;

  using NodeHandler = std::function<void(const base::Context&, const binary::Node&)>;

  // connect.cpp
  base::Status connect(const base::Context& ctx);
  base::Status unlockedConnect(const base::Context& ctx);
  void unlockedDisconnect();
  void onDisconnect(const base::Context& ctx, const std::shared_ptr<socket::NoiseSocket>& ns, bool remote);
  void autoReconnect(const base::Context& ctx);
  void closeSocketWaitChan();
  void goDispatch(Event evt);
  void retire(std::shared_ptr<socket::NoiseSocket> ns);
  void releaseRetired();

  // handshake.cpp
  base::Result<std::shared_ptr<Connection>> doHandshake(const base::Context& ctx,
                                                        const std::shared_ptr<socket::FrameSocket>& fs,
                                                        const keys::KeyPair& ephemeral);
  base::Status checkCertValidity(uint64_t not_before, uint64_t not_after) const;

  // handler.cpp
  void handleFrame(const std::shared_ptr<Connection>& conn, socket::Frame frame);
  void handlerQueueLoop(const base::Context& ctx, const std::shared_ptr<Connection>& conn);
  // The steps of the queue loop: a worker for the handlers, the watchdog of one slow
  // handler (called with the wait's lock held), and the stream errors left at the end.
  enum class HandlerWatchEnd;
  std::shared_ptr<HandlerState> startHandlerWorker(const base::Context& ctx, const std::shared_ptr<Connection>& conn,
                                                   const std::shared_ptr<HandlerWait>& wait,
                                                   std::optional<binary::Node> first);
  HandlerWatchEnd watchSlowHandler(base::MutexLock& lk, const std::shared_ptr<HandlerWait>& wait,
                                   HandlerState& worker);
  void handleLeftStreamErrors(const base::Context& ctx, Connection& conn, std::vector<binary::Node> left);
  void overflowLoop(const std::shared_ptr<Connection>& conn);
  void handlerWorker(const base::Context& ctx, const std::shared_ptr<HandlerState>& w);
  void runHandler(const base::Context& ctx, const binary::Node& node);
  void handleEncryptedMessage(const base::Context& ctx, const binary::Node& node);
  void handleUnencryptedMessage(const base::Context& ctx, const binary::Node& node);
  void handleReceipt(const base::Context& ctx, const binary::Node& node);
  void handleCallEvent(const base::Context& ctx, const binary::Node& node);
  void handleChatState(const base::Context& ctx, const binary::Node& node);
  void handlePresence(const base::Context& ctx, const binary::Node& node);
  void handleNotification(const base::Context& ctx, const binary::Node& node);
  void handleConnectSuccess(const base::Context& ctx, const binary::Node& node);
  void handleConnectFailure(const base::Context& ctx, const binary::Node& node);
  void handleStreamError(const base::Context& ctx, const binary::Node& node);
  void handleIB(const base::Context& ctx, const binary::Node& node);

  // The receiver's deferred acknowledgement (receiver.cpp forwards it): sends or
  // withholds the ack of a handled stanza; the flag says an event handler failed.
  using AckFunc = std::function<void(bool cancelled)>;
  AckFunc maybeDeferredAck(const base::Context& ctx, const binary::Node& node);

  // request.cpp
  std::shared_ptr<base::Chan<binary::Node>> waitResponse(const std::string& id);
  void cancelResponse(const std::string& id, const std::shared_ptr<base::Chan<binary::Node>>& ch);
  bool receiveResponse(const base::Context& ctx, const binary::Node& node);
  void clearResponseWaiters(const binary::Node& node);
  std::shared_ptr<socket::NoiseSocket> currentSocket() const;

  // ---- Login outcomes (keep-alive, pre-keys and pairing are types of their own) ----
  friend struct LoginTestPeer;
  friend class QRChannel;
  // outcome.cpp
  void postLogin(base::Context ctx);
  void sendUnifiedSession(bool rate_limited);
  std::string getUnifiedSessionID() const;

  // Runs f unless the client is being destroyed; callbacks from the socket's threads
  // go through here so none touches a client that is gone.
  template <class F>
  void guarded(F&& f);

  // ---- Message building blocks and Signal decryption (msgstanza, ack, decrypt, ring,
  // privacy tokens, message secrets, reporting tokens) ----
  friend struct MessageTestPeer;
  // msgstanza.cpp
  base::Result<binary::Node> makeDeviceIdentityNode() const;
  // The receive side's, for the node handlers and sending (receiver.cpp forwards them).
  void sendAck(const base::Context& ctx, const binary::Node& node, int code = 0);
  base::Status clearUntrustedIdentity(const base::Context& ctx, const types::JID& device);
  void migrateSessionStore(const base::Context& ctx, const types::JID& pn, const types::JID& lid);
  // ring.cpp
  struct recentMessageKey;
  base::Status addRecentMessage(const base::Context& ctx, const types::JID& to, const std::string& id,
                                std::shared_ptr<const WAWebProtobufsE2E::Message> wa,
                                std::shared_ptr<const WAMsgApplication::MessageApplication> fb);
  RecentMessage getRecentMessage(const types::JID& to, const std::string& id) const;
  // privacytoken.cpp
  base::Time getTCTokenSenderTS(const types::JID& jid);
  bool validateAndSetTCTokenSenderTS(const types::JID& jid, base::Time ts);
  void setTCTokenSenderTS(const types::JID& jid, base::Time ts);
  types::JID resolveTCTokenStorageLID(const base::Context& ctx, const types::JID& jid);
  base::Result<std::optional<std::string>> ensureTCToken(const base::Context& ctx, const types::JID& jid);
  void deleteExpiredPrivacyTokens();
  void issuePrivacyTokenAndSave(const types::JID& jid, base::Time ts);
  base::Result<binary::Node> issuePrivacyToken(const base::Context& ctx, const types::JID& jid, base::Time ts);
  std::optional<std::string> generateCsToken(const base::Context& ctx, const types::JID& jid);
  base::Status storeNCTSalt(const base::Context& ctx, const std::string& salt);
  base::Status clearNCTSalt(const base::Context& ctx);
  // Runs f as background work that Disconnect cancels and joins, so it never reaches a
  // store that is closed after the client stopped.
  bool goStoreTask(std::function<void(const base::Context&)> f);
  void stopStoreTasks();
  // msgsecret.cpp
  base::Result<std::string> encryptWASAMessage(const base::Context& ctx, const std::string& id,
                                               const WAWebProtobufsE2E::Message& msg, const types::JID& to);
  // reportingtoken.cpp
  binary::Node getMessageReportingToken(const std::string& plaintext, const WAWebProtobufsE2E::Message& msg,
                                        const std::string& id, const types::JID& sender, const types::JID& chat) const;

  // sending (send.cpp, senddm.cpp)
  friend struct SendTestPeer;
  struct SentStanza;
  // Writes a prepared message stanza, timing the write: the bytes sent, or the failure
  // as every send path reports it.
  base::Result<binary::Bytes> writeMessageStanza(const base::Context& ctx, const binary::Node& stanza,
                                                 SendTimings& timings);
  struct EncryptedDevices;
  struct PreparedMessage;
  struct EncryptedNode;
  // The steps of SendMessage: the inline bot's part, the recipients, what a retry
  // receipt needs kept, the stanza path of the chat's server, and the acknowledgement.
  struct SendRoute;
  base::Status prepareBotInvocation(const base::Context& ctx, const types::JID& to, const SendOptions& req,
                                    std::shared_ptr<WAWebProtobufsE2E::Message>& msg, StanzaExtras& extras);
  base::Result<SendRoute> resolveRecipients(const base::Context& ctx, const types::JID& to, const types::JID& own_id,
                                            const SendOptions& req, StanzaExtras& extras, SendTimings& timings);
  // The LID a phone number is sent to: stored, or else asked of the server.
  base::Result<types::JID> lidForPhoneNumber(const base::Context& ctx, const types::JID& pn);
  base::Status rememberOutgoing(const base::Context& ctx, const SendOptions& req, const SendRoute& route,
                                const std::string& id, const std::shared_ptr<WAWebProtobufsE2E::Message>& msg);
  base::Result<SentStanza> sendStanzaByServer(const base::Context& ctx, const SendOptions& req, const SendRoute& route,
                                              const std::string& id,
                                              const std::shared_ptr<WAWebProtobufsE2E::Message>& msg,
                                              const StanzaExtras& extras, SendTimings& timings);
  // The server's answer to the stanza, waiting again on the next connection when the
  // connection dropped first.
  base::Result<binary::Node> awaitSendAck(const base::Context& ctx, const std::string& id, base::Duration ack_timeout,
                                          const std::shared_ptr<base::Chan<binary::Node>>& waiter,
                                          const binary::Bytes& sent_data, SendTimings& timings);
  base::Result<SendOutcome> readSendAck(const binary::Node& resp, const SentStanza& sent, const types::JID& to,
                                        SendOutcome out);
  base::Result<SentStanza> sendDM(const base::Context& ctx, const types::JID& own_id, const types::JID& to,
                                  const std::string& id, const WAWebProtobufsE2E::Message& message,
                                  SendTimings& timings, const StanzaExtras& extras);
  base::Result<PreparedMessage> prepareMessageNode(const base::Context& ctx, const types::JID& to,
                                                   const std::string& id, const WAWebProtobufsE2E::Message& message,
                                                   const std::vector<types::JID>& participants,
                                                   const std::string& plaintext,
                                                   const std::optional<std::string>& own_plaintext,
                                                   SendTimings& timings, const StanzaExtras& extras);
  // Takes the Signal lock itself, after the pre-key bundles are fetched; callers must
  // not hold it.
  base::Result<EncryptedDevices> encryptMessageForDevices(const base::Context& ctx,
                                                          const std::vector<types::JID>& devices,
                                                          const std::string& id, const binary::Attrs& enc_attrs,
                                                          const std::string& plaintext,
                                                          const std::optional<std::string>& own_plaintext);
  // Both run under the Signal lock with the sessions of the fan-out in sctx.
  base::Result<EncryptedNode> encryptMessageForDeviceAndWrap(const store::SignalContext& sctx,
                                                             const std::string& plaintext,
                                                             const std::optional<PreKeyBundle>& bundle,
                                                             const binary::Attrs& enc_attrs,
                                                             const std::map<std::string, bool>* known_sessions,
                                                             const types::JID& wire_identity,
                                                             const types::JID& encryption_identity);
  base::Result<EncryptedNode> encryptMessageForDevice(const store::SignalContext& sctx, const std::string& plaintext,
                                                      const std::optional<PreKeyBundle>& bundle,
                                                      const binary::Attrs& enc_attrs,
                                                      const std::map<std::string, bool>* known_sessions,
                                                      const types::JID& to);
  // Starts the session with `to` from its fetched bundle. With
  // AutoTrustIdentity, an identity that changed is cleared and the bundle tried again.
  base::Status processPreKeyBundle(const store::SignalContext& sctx, const PreKeyBundle& bundle,
                                   const types::JID& to);
  // The other stanza paths SendMessage routes to (group, status broadcast, newsletter,
  // peer); their stanzas are built with the group sending.
  base::Result<SentStanza> sendGroup(const base::Context& ctx, const std::vector<types::JID>& participants,
                                     const std::string& id, const WAWebProtobufsE2E::Message& message,
                                     const types::JID& own_id, const types::JID& to, SendTimings& timings,
                                     const StanzaExtras& extras);
  base::Result<SentStanza> sendNewsletter(const base::Context& ctx, const std::string& id,
                                          const WAWebProtobufsE2E::Message* message, const std::string& media_id,
                                          SendTimings& timings, const types::JID& to);
  base::Result<SentStanza> sendPeerStanza(const base::Context& ctx, const std::string& id,
                                           const WAWebProtobufsE2E::Message& message, SendTimings& timings,
                                           const types::JID& to);
  base::Result<std::vector<types::JID>> getBroadcastListParticipants(const base::Context& ctx, const types::JID& to);
  // Drops the cached list of the recipient (a group's metadata or a user's devices)
  // after the server reported a different participant hash.
  void dropCachedParticipants(const types::JID& to);

  // ---- Group, broadcast, newsletter and peer sending (sendgroup.cpp) ----
  friend struct GroupSendTestPeer;
  struct GroupCiphertext;
  base::Result<GroupCiphertext> encryptForGroup(const base::Context& ctx, const std::string& id,
                                                const types::JID& chat, const std::string& plaintext);
  // Adds "phash", the "skmsg" child and (when reporting tokens are on) the token child.
  void finishGroupStanza(binary::Node& node, const std::string& phash, const std::string& skmsg,
                         const WAWebProtobufsE2E::Message& msg, const std::string& plaintext, const std::string& id,
                         const types::JID& own, const types::JID& chat) const;
  base::Result<binary::Node> newsletterNode(const std::string& id, const WAWebProtobufsE2E::Message* msg,
                                            const std::string& media_id, SendTimings& timings,
                                            const types::JID& to) const;
  base::Result<binary::Node> preparePeerMessageNode(const base::Context& ctx, const types::JID& to,
                                                    const std::string& id, const WAWebProtobufsE2E::Message& msg,
                                                    SendTimings& timings);
  base::Result<std::vector<types::JID>> getStatusBroadcastRecipients(const base::Context& ctx);

  // ---- Media connection, upload and download (mediaconn.cpp, upload.cpp) ----
  friend struct MediaTestPeer;
  base::Result<MediaConn> refreshMediaConn(const base::Context& ctx, bool force);
  base::Result<MediaConn> queryMediaConn(const base::Context& ctx);
  base::Status rawUpload(const base::Context& ctx, std::string_view body, uint64_t length,
                         std::string_view enc_sha256, const MediaType& type, bool newsletter, UploadResponse& resp);
  // One request to a media host with the client's media HTTP settings: the status
  // and the body of the answer. A 401 or 403 fetches the media connection anew and
  // tries once more with its auth and host.
  base::Result<std::pair<int, std::string>> doMediaRequest(
      const base::Context& ctx, const std::string& method,
      const std::function<base::Result<std::string>(const MediaConn&)>& make_url, std::string_view body,
      const std::vector<std::pair<std::string, std::string>>& extra_headers);
  base::Result<std::string> downloadAndDecrypt(const base::Context& ctx, const std::string& url,
                                               std::string_view media_key, const MediaType& type,
                                               std::string_view enc_sha256, std::string_view file_sha256);
  // The body, split into ciphertext and MAC when the encrypted-body hash is given.
  base::Result<std::pair<std::string, std::string>> downloadPossiblyEncryptedMediaWithRetries(
      const base::Context& ctx, const std::string& url, std::string_view enc_sha256);
  base::Result<std::string> downloadMedia(const base::Context& ctx, const std::string& url);

  // ---- Incoming receipts (receipt.cpp is the Receiver's; retryreceipt.cpp answers retries) ----
  friend struct ProtoMsgTestPeer;
  // Answers a device that could not decrypt one of our messages.
  void tryHandleRetryReceipt(const base::Context& ctx, const events::Receipt& receipt, const binary::Node& node);

  // ---- Retries (retryreceipt.cpp, mediaretry.cpp; this device's own requests are RetryRequests) ----
  // Answers a retry receipt: finds the message, encrypts it again for the one device
  // that asked and sends it to that device.
  base::Status handleRetryReceipt(const base::Context& ctx, const events::Receipt& receipt, const binary::Node& node);
  // The steps of handleRetryReceipt: the request and the message it names, the
  // group's sender key or the device-sent wrapper, the plaintext, the bundle of a
  // session built anew, and the stanza encrypted for the one device.
  struct RetryAnswer;
  base::Result<RetryAnswer> readRetryRequest(const base::Context& ctx, const events::Receipt& receipt,
                                             const binary::Node& node);
  void addRetryContext(const base::Context& ctx, const events::Receipt& receipt, RetryAnswer& answer);
  base::Status serializeForRetry(const base::Context& ctx, const events::Receipt& receipt, RetryAnswer& answer);
  base::Status retrySessionBundle(const base::Context& ctx, const events::Receipt& receipt, const binary::Node& node,
                                  RetryAnswer& answer);
  base::Result<EncryptedNode> encryptForRetry(const base::Context& ctx, const events::Receipt& receipt,
                                              const RetryAnswer& answer);
  base::Result<binary::Node> buildRetryStanza(const base::Context& ctx, const events::Receipt& receipt,
                                              const binary::Node& node, const RetryAnswer& answer);
  base::Result<RecentMessage> findMessageForRetry(const base::Context& ctx, const events::Receipt& receipt,
                                                 const std::string& message_id);
  // Whether to fetch fresh pre-keys for the device before answering its retry, and why.
  std::pair<std::string, bool> shouldRecreateSession(const base::Context& ctx, int retry_count, const types::JID& jid);
  // The version-3 (Messenger) ciphertext of a transport for one device.
  base::Result<binary::Node> encryptMessageForDeviceV3(const base::Context& ctx,
                                                       const WAMsgTransport::MessageTransport_Payload& payload,
                                                       const WAMsgTransport::MessageTransport_Protocol_Ancillary_SenderKeyDistributionMessage* skdm,
                                                       const WAMsgTransport::MessageTransport_Protocol_Integral_DeviceSentMessage* dsm,
                                                       const std::optional<PreKeyBundle>& bundle,
                                                       const binary::Attrs& enc_attrs, const types::JID& to);

  friend struct RetryTestPeer;

  // ---- State ----
  std::shared_ptr<store::Device> store_;
  ClientOptions opts_;
  std::shared_ptr<corvimbel::Clock> clock_;
  // Ended by the destructor (BackgroundContext).
  base::Context background_ctx_;
  Signal pre_keys_uploaded_;
  std::atomic<uint64_t> frames_received_{0};
  log::LoggerPtr log_, recv_log_, send_log_;

  // Serialises the changes of this device's Signal state (sessions, sender keys,
  // pre-keys) by decryption and encryption; never held across a network wait.
  base::Mutex signal_lock_;
  std::unique_ptr<UserQueries> users_;  // usync.h: user queries and device lists
  std::unique_ptr<KeepAlive> keep_alive_;  // keepalive.h: the pings of each connection
  std::unique_ptr<PreKeys> pre_keys_;              // prekeys.h: the server's stock of pre-keys, peers' bundles
  std::unique_ptr<RetryRequests> retry_requests_;  // retry.h: retry receipts sent, requests to the own phone
  std::unique_ptr<HistorySyncer> history_;         // history.h: history blobs, their download and storage

  // The state of each other concern lives in a record declared in the concern's own
  // header, beside the files that implement it, so a reader sees there which file owns
  // a field and this header carries none of it. All are built with the client and
  // dropped only after its destructor has joined every task.
  struct ConnectionState;  // connect.h: connect, handshake, frame handler, requests, events
  std::unique_ptr<ConnectionState> connection_;
  std::unique_ptr<Pairing> pairing_;  // pair.h: QR, code and passkey pairing
  std::unique_ptr<Groups> groups_;  // group.h: the group info query and metadata cache
  struct SendingState;  // send.h: the send lock, the recent-message ring, the media connection
  std::unique_ptr<SendingState> sending_;
  std::unique_ptr<Receiver> receiver_;  // receive.h: incoming messages, decryption, receipts, acks
  // notification.h: notifications, calls, chat states, presences, privacy settings
  std::unique_ptr<Notifications> notifications_;
  std::unique_ptr<AppStateSync> app_state_;  // appstate_sync.h
  struct TokenState;  // privacytoken.h: privacy-token bookkeeping and the store tasks
  std::unique_ptr<TokenState> tokens_;
  struct RetryState;  // retry.h: retry receipts answered, session re-creation
  std::unique_ptr<RetryState> retries_;
// clang-format on
