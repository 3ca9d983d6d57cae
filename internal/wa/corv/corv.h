// The session adapter: one WhatsApp client per number, each over its own session
// database in the folder Dir (<profile id>.db). It hands the queue a transport for
// a linked, connected number, offers the API pairing, QR, reconnect, log-out and
// reset, and turns the clients' events into the numbers' rows in app.db (state,
// address, held messages released, delivery and read receipts).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/time.h"
#include "internal/wa/sessions.h"
#include "internal/wa/wa.h"

namespace velqor::store {
class DB;
}
// The client library stays behind this package: callers see none of its headers.
namespace corvimbel {
struct ClientOptions;
struct QRChannelItem;
}  // namespace corvimbel
namespace corvimbel::events {
class Event;
}

namespace velqor::wa::corv {

struct NumberSession;
struct ManagerTestPeer;

// Where WhatsApp is and how to trust it: the values the service takes from its
// configuration. An empty text or a zero time keeps the client's own default.
struct ClientConfig {
  std::string WebSocketURL;         // the chat WebSocket endpoint
  std::string Origin;               // the Origin of the upgrade request
  std::string TrustedCertificates;  // PEM roots for TLS instead of the system's
  std::string Proxy;                // "http://[user:password@]host:port", or direct
  // The Curve25519 key that signs the server's certificate chain; without it no
  // client connects.
  std::optional<std::array<uint8_t, 32>> CertRootPublicKey;
  std::array<std::string, 3> SignaturePrefixes;  // of the pairing signatures
  std::string MediaHostOverride;
  std::string QRLinkHost;  // the host every QR text starts with
  std::chrono::nanoseconds DialTimeout{0};
  std::chrono::nanoseconds TLSHandshakeTimeout{0};

  bool operator==(const ClientConfig&) const = default;
};

// The texts callers see.
extern const base::Error ErrAlreadyLinked;  // "this profile is already linked; log out first"
extern const base::Error ErrBadProfileID;   // "profile id is not a valid id"
extern const base::Error ErrClosed;         // "the WhatsApp sessions are closed"

// The live conditions of a number, as the status shows them.
inline constexpr const char* kConditionReplaced = "replaced";
inline constexpr const char* kConditionLost = "connection_lost";
inline constexpr const char* kNoteReplaced =
    "replaced by another session of this number: close the other Velqor or re-link";
inline constexpr const char* kNoteLost = "connection lost, reconnecting";

// What a Manager works with; fixed once it is built.
struct ManagerOptions {
  std::string Dir;                   // folder of the session databases
  std::shared_ptr<store::DB> Store;  // app.db
  base::Logger Log;                  // the service log
  std::function<base::Time()> Now = [] { return base::Now(); };
  // The network values every client is built with, as at the start.
  ClientConfig Config;
  // Reads the network values anew; when set, every link attempt asks it first, so
  // values set after the start (a new installation's certificate root key) count from
  // the next attempt without a restart, and its failure is the attempt's answer.
  std::function<base::Result<ClientConfig>()> LoadConfig;
  // Tests: a last change to each client's options (their clock, keep-alive).
  std::function<void(corvimbel::ClientOptions&)> TuneClient;
  // How often receipts that a full disk kept out of app.db are tried again.
  std::chrono::nanoseconds ReceiptRetry = std::chrono::minutes(1);
};

class Manager final : public Provider, public Sessions {
 public:
  explicit Manager(ManagerOptions opts);
  ~Manager() override;  // Close
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // OpenNumbers, then ConnectNumbers.
  base::Status Start(const base::Context& ctx);
  // What the start needs locally, one number after the other: creates Dir (0700),
  // opens every number that has a WhatsApp address (its session database and device)
  // and writes its state. Waits for no network.
  base::Status OpenNumbers(const base::Context& ctx);
  // Connects each linked number OpenNumbers opened, each on a task of its own, and
  // returns at once: a WhatsApp that does not answer keeps no one waiting, and the
  // number shows as reconnecting meanwhile. A first connect that fails on the network
  // is retried by the client in the background with growing pauses, as after a
  // dropped connection. The tasks are joined when their session stops (Close); a stop
  // ends a connect that is still waiting.
  void ConnectNumbers();
  // Waits until each number's first connect has an outcome (logged in, refused,
  // dropped or failed on the network), or ctx ends: the queue starts then, so that
  // messages due at the start are not failed as reconnecting by a number that is
  // a moment away from connecting.
  void WaitFirstConnects(const base::Context& ctx);
  // Stops every client (joining its tasks) and closes its session database.
  void Close();

  // The queue's transport of a linked, connected number; never opens a session.
  base::Result<std::shared_ptr<Transport>> For(const std::string& profile_id) override;

  base::Status Logout(const base::Context& ctx, const std::string& id) override;
  std::pair<std::string, std::string> QR(const std::string& id) override;
  base::Status Reconnect(const base::Context& ctx, const std::string& id) override;
  base::Status Reset(const base::Context& ctx, const std::string& id) override;
  base::Status StartPairing(const base::Context& ctx, const std::string& id) override;
  // Another session took the number over, or its server stopped answering; empty for
  // a number that is fine or has no open session.
  LinkCondition Condition(const std::string& id) override;

 private:
  friend struct ManagerTestPeer;
  using SessionPtr = std::shared_ptr<NumberSession>;

  base::Context baseCtx() const;
  std::string dbPath(const std::string& id) const;
  base::Logger profileLog(const std::string& id) const;

  base::Result<SessionPtr> open(const std::string& id);
  void firstConnect(NumberSession& s);
  // The network values now in force.
  ClientConfig config() const;
  // Takes LoadConfig's values and lets go of the number's session when it is neither
  // linked nor connected and was built with other values, so the next open builds its
  // client anew.
  base::Status refreshConfig(const std::string& id);
  SessionPtr lookup(const std::string& id);
  void setState(const std::string& id, const std::string& state, const std::string& address, const std::string& phone);
  void handle(NumberSession* s, const corvimbel::events::Event& evt);
  void clearQR(NumberSession& s);
  // Sets the condition (an empty word clears it), when given `from` only while the
  // current word is that one ("" for none). Whether it changed.
  bool setCondition(NumberSession& s, const LinkCondition& to, const char* from = nullptr);
  // The session's client's count of frames from the server; none once it is stopped.
  static std::optional<uint64_t> framesReceived(NumberSession& s);
  // An error text fit for the log: the proxy's credentials taken out.
  std::string logText(const base::Error& err) const;
  // Takes the number's session out (only `only` when given), stops it and deletes
  // its files, then clears the link in app.db. Never called on a client's own task:
  // handle hands it to the reaper.
  void forget(const std::string& id, const NumberSession* only = nullptr);
  void teardown(const SessionPtr& s);
  void pairingTask(NumberSession* s, const std::shared_ptr<base::Chan<corvimbel::QRChannelItem>>& ch,
                   const base::Context& ctx);
  base::Status logout(const base::Context& ctx, const std::string& id);

  const ManagerOptions o_;
  mutable base::Mutex config_mu_ ACQUIRED_AFTER(mu_);
  // The network values now in force: the options' until LoadConfig gives others.
  ClientConfig config_ GUARDED_BY(config_mu_);
  // A delivery or read receipt on its way to its row.
  struct HeldReceipt {
    std::string mid, status;
    base::Time at;  // when it arrived
  };
  // Applies what is kept, then fresh, in order; a full disk keeps the rest in memory
  // (bounded) for a later try, so a receipt is not lost to it.
  void applyReceipts(std::vector<HeldReceipt> fresh);
  bool receiptsHeld();

  mutable base::Mutex ctx_mu_ ACQUIRED_AFTER(mu_, receipts_mu_);
  std::optional<base::Context> ctx_ GUARDED_BY(ctx_mu_);
  base::Mutex mu_;  // held for the whole of open
  std::map<std::string, SessionPtr> sessions_ GUARDED_BY(mu_);
  // The linked numbers OpenNumbers opened: for ConnectNumbers, and for
  // WaitFirstConnects.
  std::vector<std::weak_ptr<NumberSession>> toConnect_ GUARDED_BY(mu_);
  std::vector<std::weak_ptr<NumberSession>> firsts_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  // Forgets asked for from inside a client's event handler run here, where the
  // client can be stopped and joined.
  base::Chan<std::function<void()>> jobs_{base::kUnbounded};
  base::Mutex receipts_mu_;
  std::deque<HeldReceipt> heldReceipts_ GUARDED_BY(receipts_mu_);
  bool receiptsWaiting_ GUARDED_BY(receipts_mu_) = false;  // the disk was full at the last try
  std::jthread reaper_;
};

}  // namespace velqor::wa::corv
