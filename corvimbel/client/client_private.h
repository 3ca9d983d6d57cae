// The private section of Client: the test peers that reach it, the parts' forwarders,
// the concerns still kept in the class, and the state. client.h includes it inside the
// class, after "private:"; nothing else includes it. The formatter sees it alone, not
// inside the class, and would take away the members' indentation.
// clang-format off

  // The test peers and seams that reach the private parts.
  friend struct ClientTestPeer;
  friend struct ClientSeam;       // options, event dispatch and the receiver for tests
  friend struct SendSeam;         // the Sender and the Media
  friend struct LoginTestPeer;
  friend struct GroupTestPeer;
  friend struct UsyncTestPeer;
  friend struct AccountTestPeer;  // the app-state and account notification tests
  friend struct MessageTestPeer;
  friend struct ProtoMsgTestPeer;
  friend struct RetryTestPeer;

  Client(std::shared_ptr<store::Device> device, ClientOptions opts);
  // Builds the parts that are types of their own, each with what it needs of the client.
  void makeParts();
  // The connection, and the frame handler's queue with the node handlers of every tag.
  void makeTransport();
  void makeHandlerQueue();
  void makeSender();         // send.cpp
  void makeMedia();          // mediaconn.cpp
  void makeReceiver();       // receiver.cpp
  void makeNotifications();  // notification.cpp

  // ---- What one part asks of another ----
  // Each is a line that hands the call to the part that does the work, so that a part
  // names only the operations its Deps hand it.

  // The event handlers (EventDispatcher, dispatch.h). True when a handler reported failure.
  bool DispatchEvent(const Event& evt);

  // The connection (Transport, connect.h): the bytes sent (flag byte and encoding),
  // the resend after a reconnect, and the requests' waiters.
  base::Result<binary::Bytes> SendNodeAndGetData(const base::Context& ctx, const binary::Node& node);
  base::Status SendNode(const base::Context& ctx, const binary::Node& node);
  base::Result<binary::Node> RetryFrame(const base::Context& ctx, const std::string& kind, const std::string& id,
                                        const binary::Node& ended_by, base::Duration timeout,
                                        const binary::Bytes& data);
  std::shared_ptr<base::Chan<binary::Node>> waitResponse(const std::string& id);
  void cancelResponse(const std::string& id, const std::shared_ptr<base::Chan<binary::Node>>& ch);
  std::shared_ptr<socket::NoiseSocket> currentSocket() const;

  // The receiver (Receiver, receive.h): the node handlers the handler queue runs, the
  // acknowledgements, the names from incoming messages and history, and the session
  // changes sending needs.
  void handleEncryptedMessage(const base::Context& ctx, const binary::Node& node);
  void handleUnencryptedMessage(const base::Context& ctx, const binary::Node& node);
  void handleReceipt(const base::Context& ctx, const binary::Node& node);
  void sendAck(const base::Context& ctx, const binary::Node& node, int code = 0);
  // Sends or withholds the ack of a handled stanza; the flag says an event handler failed.
  using AckFunc = std::function<void(bool cancelled)>;
  AckFunc maybeDeferredAck(const base::Context& ctx, const binary::Node& node);
  void updatePushName(const base::Context& ctx, const types::JID& user, const types::JID& user_alt,
                      const std::optional<types::MessageInfo>& info, const std::string& name);
  void updateBusinessName(const base::Context& ctx, const types::JID& user, const types::JID& user_alt,
                          const std::optional<types::MessageInfo>& info, const std::string& name);
  void handleHistoricalPushNames(const base::Context& ctx, const std::vector<HistoricalPushName>& names);
  base::Status clearUntrustedIdentity(const base::Context& ctx, const types::JID& device);
  void migrateSessionStore(const base::Context& ctx, const types::JID& pn, const types::JID& lid);

  // The notifications (Notifications, notification.h): the node handlers of theirs.
  void handleCallEvent(const base::Context& ctx, const binary::Node& node);
  void handleChatState(const base::Context& ctx, const binary::Node& node);
  void handlePresence(const base::Context& ctx, const binary::Node& node);
  void handleNotification(const base::Context& ctx, const binary::Node& node);

  // The sender (Sender, send.h): the device identity of our stanzas, and the answer
  // to a device that could not decrypt one of our messages.
  base::Result<binary::Node> makeDeviceIdentityNode() const;
  void tryHandleRetryReceipt(const base::Context& ctx, const events::Receipt& receipt, const binary::Node& node);

  // ---- Still the client's own: privacy tokens, the store tasks, message secrets ----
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

  // The parts, each with its own state in its own header. All are built with the
  // client and dropped only after its destructor has joined every task; the order of
  // these members is the reverse of the order they are dropped in.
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
