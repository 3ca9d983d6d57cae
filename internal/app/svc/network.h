// Where the service finds WhatsApp and how it knows it is talking to WhatsApp: the
// network values of every WhatsApp connection, read from the registry at start-up so
// that an installation (or a test network on this machine) can be pointed elsewhere
// without another build.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "internal/platform/registry.h"
#include "internal/winsvc/winsvc.h"

namespace velqor::app::svc {

// The registry values, all optional (a missing one keeps the default below):
//   "WebSocketURL", "Origin", "Proxy", "MediaHost", "QRLinkHost"  text;
//   "CertRootKey"   the 32-byte certificate root public key, as 64 hex digits or binary;
//   "AccountSignaturePrefix", "HostedAccountSignaturePrefix", "DeviceSignaturePrefix"
//                   2 bytes each, as 4 hex digits or binary;
//   "TrustedCertificatesFile"  a PEM file of TLS roots: the WebSocket trusts them as well as
//                   the system's roots, the media transfers (libcurl) trust only them.
struct Network {
  std::string WebSocketURL = "wss://web.whatsapp.com/ws/chat";
  std::string Origin = "https://web.whatsapp.com";
  std::string TrustedCertificates;  // PEM text of TrustedCertificatesFile
  std::string Proxy;
  std::optional<std::array<uint8_t, 32>> CertRootPublicKey;
  std::array<std::string, 3> SignaturePrefixes;  // account, hosted account, device
  std::string MediaHostOverride;
  std::string QRLinkHost = "wa.me";
};

// The key the values are read from: "WhatsApp" below the handshake location's key,
// or below the product key HKLM\SOFTWARE\Velqor when the service publishes nowhere.
std::pair<platform::Hive, std::string> networkKey(const std::optional<winsvc::Handshake>& hs);

// Reads the values of the key; a missing key gives the defaults. A value that is
// present but unusable fails, naming the value and the key, so an installation is
// never quietly pointed at the wrong place or left without its trust anchor.
base::Result<Network> loadNetwork(const platform::Registry& reg, platform::Hive root, const std::string& key);

// The values of a link attempt: loadNetwork, failing with the names of the values
// without which no number can link or connect and where they go, when any is missing:
// the certificate root key and the signature prefixes of the phone's account and of
// this device (the hosted-account one serves only hosted numbers).
base::Result<Network> loadForLinking(const platform::Registry& reg, platform::Hive root, const std::string& key);

}  // namespace velqor::app::svc
