// The process-wide context of libsignal-protocol-c: its crypto provider over OpenSSL 3
// (secure random, HMAC-SHA256, SHA-512, AES-CBC with PKCS#5/7 padding and AES-CTR) and
// a recursive lock, as the library requires.
#pragma once

#include <string>
#include <string_view>

struct signal_context;
struct signal_buffer;

namespace corvimbel::signalcrypto {

// The shared context, made on first use. Its crypto calls and locks are thread-safe.
signal_context* Global();

// A signal_buffer's bytes as a string (empty for nullptr).
std::string BufferString(const signal_buffer* b);
// A new signal_buffer holding the bytes (the caller frees it).
signal_buffer* NewBuffer(std::string_view data);

// RAII for libsignal's reference-counted objects.
struct Unref {
  void operator()(void* p) const;
};

}  // namespace corvimbel::signalcrypto
