// The process-wide context of libsignal-protocol-c: its crypto provider over OpenSSL 3
// (secure random, HMAC-SHA256, SHA-512, AES-CBC with PKCS#5/7 padding and AES-CTR) and
// a recursive lock, as the library requires.
#pragma once

#include <string>
#include <string_view>

struct signal_context;
struct signal_buffer;

namespace corvimbel::signalcrypto {

// The shared context, made on first use, for key and signature work that takes no lock.
signal_context* Global();

// A context of its own for one protocol operation: the same crypto provider and a
// recursive lock that only this operation takes. libsignal holds its lock for a whole
// operation while the store callbacks reach the database; with one process-wide lock,
// a thread holding a database transaction and waiting for it would deadlock against
// a thread inside an operation waiting for the database.
class OperationContext {
 public:
  OperationContext();
  ~OperationContext();
  OperationContext(const OperationContext&) = delete;
  OperationContext& operator=(const OperationContext&) = delete;
  signal_context* get() const { return ctx_; }

 private:
  struct Lock;
  Lock* lock_;
  signal_context* ctx_ = nullptr;
};

// A signal_buffer's bytes as a string (empty for nullptr).
std::string BufferString(const signal_buffer* b);
// A new signal_buffer holding the bytes (the caller frees it).
signal_buffer* NewBuffer(std::string_view data);

// RAII for libsignal's reference-counted objects.
struct Unref {
  void operator()(void* p) const;
};

}  // namespace corvimbel::signalcrypto
