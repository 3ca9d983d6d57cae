// The values of the test WhatsApp network that a real deployment takes from its
// configuration: the certificate root, the pairing signature prefixes and the media
// host. The client's tests and the fake server both read them from here.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace velqor::testing::fakewa {

// The private key of the test certificate root (clamped for Curve25519).
inline constexpr std::array<uint8_t, 32> kTestRootPrivateKey = {
    0x48, 0x1f, 0x6c, 0x2a, 0x93, 0x0e, 0x5d, 0x71, 0x3b, 0xc4, 0x82, 0x19, 0xe6, 0x57, 0xa0, 0x0d,
    0x24, 0x9b, 0x7e, 0x35, 0xd8, 0x66, 0x01, 0xfa, 0x4c, 0x13, 0xb7, 0x8e, 0x2f, 0x90, 0x5a, 0x61};
// Its public key: what a client of the test network trusts as the root.
const std::array<uint8_t, 32>& TestRootPublicKey();

// Stand-ins for the three prefixes of the device-identity signatures of pairing.
inline const std::array<std::string, 3> kTestSignaturePrefixes = {
    std::string("\x06\x00", 2), std::string("\x06\x01", 2), std::string("\x06\x02", 2)};

// The host of the linked-devices link at the start of every QR text.
inline constexpr const char* kTestQRLinkHost = "wa.test.invalid";

// Where a test's media transfers go. The test certificate names 127.0.0.1, ::1 and
// localhost, but libcurl on Schannel matches only the DNS names of a certificate, so
// Windows clients reach the media host by name.
#ifdef _WIN32
inline constexpr const char* kTestMediaHost = "localhost";
#else
inline constexpr const char* kTestMediaHost = "127.0.0.1";
#endif

}  // namespace velqor::testing::fakewa
