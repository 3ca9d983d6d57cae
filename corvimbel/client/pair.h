// Pairing: the pieces shared by the QR, phone-code and passkey paths (the
// device-identity signatures, the pending state of a pairing by code or by passkey),
// and the client's part that links this device to an account (Pairing).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "corvimbel/binary/node.h"
#include "corvimbel/client/client.h"
#include "corvimbel/client/clock.h"
#include "corvimbel/client/options.h"
#include "corvimbel/keys/keys.h"
#include "corvimbel/log/log.h"
#include "corvimbel/store/device.h"
#include "corvimbel/types/jid.h"
#include "corvimbel/types/user.h"
#include "waAdv/WAAdv.pb.h"
#include "waCompanionReg/WACompanionReg.pb.h"

namespace corvimbel {

// Whether the phone's account key signed details and our identity key (prefix: the
// account or the hosted account one).
bool verifyAccountSignature(const WAAdv::ADVSignedDeviceIdentity& identity, const keys::KeyPair& ikp,
                            const std::string& prefix);
// Our countersignature over details, our identity key and the account key.
keys::Signature generateDeviceSignature(const WAAdv::ADVSignedDeviceIdentity& identity, const keys::KeyPair& ikp,
                                        const std::string& prefix);

// A pairing by linking code that this device started.
struct PhoneLinkingCache {
  types::JID jid;
  keys::KeyPair keyPair;
  std::string linkingCode;
  std::string pairingRef;
};

// A passkey pairing that this device started.
struct PasskeyLinkingCache {
  keys::KeyPair keyPair;
  std::string companionNonce;
  std::string pairingRef;
  int deviceType = 0;
  std::string encryptionKey;  // empty until the continuation derived it
};

}  // namespace corvimbel

namespace corvimbel {

// X25519 of our private key and a peer's public key; an error for a key that is not 32
// bytes or an all-zero result.
base::Result<std::string> x25519(const keys::Key& priv, std::string_view pub);

// The WebAuthn request options a passkey prologue (or the options query's answer) holds.
base::Result<types::WebAuthnPublicKey> parsePasskeyNotification(const binary::Node& node);
// The phone's ephemeral identity of a passkey continuation.
base::Result<WACompanionReg::PrimaryEphemeralIdentity> parsePasskeyContinuationNotification(const binary::Node& node);
// "XXXX-XXXX": what the user compares on both screens.
std::string passkeyPairingCode(const std::string& companion_nonce, const std::string& phone_public,
                               const std::string& phone_nonce);

}  // namespace corvimbel

namespace corvimbel {

// The pairing of one client: by QR code (the server's pair-device and pair-success),
// by linking code and by passkey (their notifications), and the rotation of the
// pairing secret the QR codes carry. The client owns one, routes those nodes to it
// and hands it what it needs of the connection through Deps.
class Pairing {
 public:
  struct Deps {
    std::shared_ptr<store::Device> store;
    std::shared_ptr<Clock> clock;
    log::LoggerPtr log;
    // The client's options, read when used.
    const ClientOptions* opts = nullptr;
    std::function<base::Result<binary::Node>(const base::Context&, IqRequest)> send_iq;
    std::function<base::Status(const base::Context&, const binary::Node&)> send_node;
    // Hands an event to the application's handlers before returning.
    std::function<void(const Event&)> dispatch;
    // Runs f as one of the client's tasks, which its destructor joins.
    std::function<void(std::function<void()>)> go;
    std::function<void()> disconnect;
    // The connection's login state: whether the device counts as paired, and that the
    // server's close after a pairing is expected (no automatic reconnect).
    std::function<void(bool)> set_paired;
    std::function<void()> expect_disconnect;
    // The server's time, as a pair-success gives it.
    std::function<void(base::Time)> set_server_time;
    // The user queries' store of a LID and its phone number, in either order.
    std::function<void(const base::Context&, const types::JID&, const types::JID&)> store_lid_pn_mapping;
    // The unified-session telemetry a new pairing sends at once.
    std::function<void()> send_unified_session;
  };

  explicit Pairing(Deps deps);
  Pairing(const Pairing&) = delete;
  Pairing& operator=(const Pairing&) = delete;

  // The "iq" node handler: pair-device and pair-success from the server.
  void HandleIQ(const base::Context& ctx, const binary::Node& node);
  // The notifications of each path; a failure is logged (and for the passkey
  // dispatched as PairPasskeyError).
  void HandleCodePairNotification(const base::Context& ctx, const binary::Node& node);
  void HandlePasskeyNotification(const base::Context& ctx, const binary::Node& node);
  void HandlePasskeyContinuationNotification(const base::Context& ctx, const binary::Node& node);
  void HandleCompanionRegRefreshNotification(const base::Context& ctx, const binary::Node& node);
  // Client::SendPasskeyConfirmation.
  base::Status SendPasskeyConfirmation(const base::Context& ctx);

 private:
  friend struct LoginTestPeer;

  // pair.cpp
  void handlePairDevice(const base::Context& ctx, const binary::Node& node);
  void handlePairSuccess(const base::Context& ctx, const binary::Node& node);
  base::Status handlePair(const base::Context& ctx, const std::string& device_identity_bytes, const std::string& req_id,
                          const std::string& business_name, const std::string& platform, const types::JID& jid,
                          const types::JID& lid);
  std::string makeQRData(const std::string& ref) const;
  std::string getQRClientType() const;
  void sendPairError(const base::Context& ctx, const std::string& id, int code, const std::string& text);
  // A fresh pairing secret: QR codes already handed out carry the old one and would
  // fail their HMAC check once scanned; the RotateADVSecret event makes the QR
  // channel renew them.
  void rotateADVSecret();
  // pair_code.cpp
  base::Status handleCodePairNotification(const base::Context& ctx, const binary::Node& node);
  // pair_passkey.cpp
  base::Result<types::WebAuthnPublicKey> getPasskeyRequestOptions(const base::Context& ctx);
  base::Status handlePasskeyContinuationNotification(const base::Context& ctx, const binary::Node& node);

  Deps deps_;
  std::atomic<std::shared_ptr<PhoneLinkingCache>> phone_linking_cache_;
  std::atomic<std::shared_ptr<PasskeyLinkingCache>> passkey_linking_cache_;
  std::atomic<bool> passkey_skip_handoff_ux_{false};
};

}  // namespace corvimbel
