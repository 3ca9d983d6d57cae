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

  Client(std::shared_ptr<store::Device> device, ClientOptions opts);
  // Builds the parts that are types of their own, each with what it needs of the client.
  void makeParts();
  // The connection, and the frame handler's queue with the node handlers of every tag.
  void makeTransport();
  void makeHandlerQueue();
  void makeReceiver();  // receiver.cpp
  void makeNotifications();  // notification.cpp

  // ---- Operations only the client's own parts call ----
  // True when a handler reported failure.
  bool DispatchEvent(const Event& evt);
  // The bytes sent (flag byte and encoding).
  base::Result<binary::Bytes> SendNodeAndGetData(const base::Context& ctx, const binary::Node& node);
  base::Status SendNode(const base::Context& ctx, const binary::Node& node);
  // The resend after a reconnect, shared with message sending.
  base::Result<binary::Node> RetryFrame(const base::Context& ctx, const std::string& kind, const std::string& id,
                                        const binary::Node& ended_by, base::Duration timeout,
                                        const binary::Bytes& data);
  // Names from incoming messages and history (the receiver's; receiver.cpp forwards them).
  void updatePushName(const base::Context& ctx, const types::JID& user, const types::JID& user_alt,
                      const std::optional<types::MessageInfo>& info, const std::string& name);
  void updateBusinessName(const base::Context& ctx, const types::JID& user, const types::JID& user_alt,
                          const std::optional<types::MessageInfo>& info, const std::string& name);
  void handleHistoricalPushNames(const base::Context& ctx, const std::vector<HistoricalPushName>& names);


  // The node handlers that the handler queue (HandlerQueue, handler.h) runs.
  void handleEncryptedMessage(const base::Context& ctx, const binary::Node& node);
  void handleUnencryptedMessage(const base::Context& ctx, const binary::Node& node);
  void handleReceipt(const base::Context& ctx, const binary::Node& node);
  void handleCallEvent(const base::Context& ctx, const binary::Node& node);
  void handleChatState(const base::Context& ctx, const binary::Node& node);
  void handlePresence(const base::Context& ctx, const binary::Node& node);
  void handleNotification(const base::Context& ctx, const binary::Node& node);

  // The receiver's deferred acknowledgement (receiver.cpp forwards it): sends or
  // withholds the ack of a handled stanza; the flag says an event handler failed.
  using AckFunc = std::function<void(bool cancelled)>;
  AckFunc maybeDeferredAck(const base::Context& ctx, const binary::Node& node);

  // The connection's requests, for the sending and the acknowledgements (Transport, connect.h).
  std::shared_ptr<base::Chan<binary::Node>> waitResponse(const std::string& id);
  void cancelResponse(const std::string& id, const std::shared_ptr<base::Chan<binary::Node>>& ch);
  std::shared_ptr<socket::NoiseSocket> currentSocket() const;

  // ---- Login outcomes, keep-alive, pre-keys and pairing are types of their own ----
  friend struct LoginTestPeer;

  // ---- Message building blocks and Signal decryption (msgstanza, ack, decrypt, ring,
  // privacy tokens, message secrets, reporting tokens) ----
  friend struct MessageTestPeer;
  // msgstanza.cpp: forwards to the Sender (send.h), which builds it for its stanzas.
  base::Result<binary::Node> makeDeviceIdentityNode() const;
  // The receive side's, for the node handlers and sending (receiver.cpp forwards them).
  void sendAck(const base::Context& ctx, const binary::Node& node, int code = 0);
  base::Status clearUntrustedIdentity(const base::Context& ctx, const types::JID& device);
  void migrateSessionStore(const base::Context& ctx, const types::JID& pn, const types::JID& lid);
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
  // ---- Sending and retry answers (the Sender type, send.h), media (the Media type,
  // media.h); tests reach both through SendSeam ----
  friend struct SendSeam;
  void makeSender();
  void makeMedia();

  // ---- Incoming receipts (receipt.cpp is the Receiver's; retryreceipt.cpp's answer is the Sender's) ----
  friend struct ProtoMsgTestPeer;
  // Answers a device that could not decrypt one of our messages (forwards to the Sender).
  void tryHandleRetryReceipt(const base::Context& ctx, const events::Receipt& receipt, const binary::Node& node);

  friend struct RetryTestPeer;

  // ---- State ----
  std::shared_ptr<store::Device> store_;
  ClientOptions opts_;
  std::shared_ptr<corvimbel::Clock> clock_;
  // Ended by the destructor (BackgroundContext).
  base::Context background_ctx_;
  base::CancelFunc cancel_background_;
  Signal pre_keys_uploaded_;
  log::LoggerPtr log_, recv_log_, send_log_;

  // Serialises the changes of this device's Signal state (sessions, sender keys,
  // pre-keys) by decryption and encryption; never held across a network wait.
  base::Mutex signal_lock_;
  std::unique_ptr<UserQueries> users_;  // usync.h: user queries and device lists
  std::unique_ptr<KeepAlive> keep_alive_;  // keepalive.h: the pings of each connection
  std::unique_ptr<PreKeys> pre_keys_;              // prekeys.h: the server's stock of pre-keys, peers' bundles
  std::unique_ptr<RetryRequests> retry_requests_;  // retry.h: retry receipts sent, requests to the own phone
  std::unique_ptr<HistorySyncer> history_;         // history.h: history blobs, their download and storage
  std::unique_ptr<Sender> sender_;                 // send.h: sending, the recent-message ring, retry answers
  std::unique_ptr<Media> media_;                   // media.h: the media connection, upload and download

  // The state of each other concern lives in a record declared in the concern's own
  // header, beside the files that implement it, so a reader sees there which file owns
  // a field and this header carries none of it. All are built with the client and
  // dropped only after its destructor has joined every task.
  std::unique_ptr<EventDispatcher> event_handlers_;  // dispatch.h: the application's event handlers
  std::unique_ptr<Transport> connection_;  // connect.h: connect, handshake, requests, login outcomes, the tasks
  std::unique_ptr<HandlerQueue> handler_queue_;  // handler.h: frames to nodes, the node handlers' queue
  std::unique_ptr<Pairing> pairing_;  // pair.h: QR, code and passkey pairing
  std::unique_ptr<Groups> groups_;  // group.h: the group info query and metadata cache
  std::unique_ptr<Receiver> receiver_;  // receive.h: incoming messages, decryption, receipts, acks
  // notification.h: notifications, calls, chat states, presences, privacy settings
  std::unique_ptr<Notifications> notifications_;
  std::unique_ptr<AppStateSync> app_state_;  // appstate_sync.h
  struct TokenState;  // privacytoken.h: privacy-token bookkeeping and the store tasks
  std::unique_ptr<TokenState> tokens_;
// clang-format on
