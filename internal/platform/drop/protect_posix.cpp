// Data protection stand-in: AES-256-GCM under a per-machine key file.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "base/mutex.h"
#include "base/pathtext.h"
#include "internal/platform/drop/drop.h"

namespace velqor::platform {
namespace {

// Seals and opens secrets with AES-256-GCM under a random key kept in a file on this machine. A
// blob is a version byte, the nonce, cipher text as long as the plain text, and the tag, so
// Unprotect finds each part from the total length alone. Both directions get the key from
// machineKey, which makes the file on first use; if that file is lost or replaced, earlier blobs
// can no longer be read.
constexpr unsigned char kVersion = 1;
// A blob is 1 + 12 + 16 = 29 bytes longer than its text: 11 bytes become 40.
constexpr size_t kKeyLen = 32, kNonceLen = 12, kTagLen = 16;

// Two threads that find no key make one between them.
base::Mutex create_mu;

// Reads errno, so nothing that may change it should run between the failed call and this one.
base::Error sysErr(std::string_view step) {
  return base::Error(std::string(step) + ": " + std::generic_category().message(errno));
}

// Reads the machine key, creating it (0600, exclusively, so two processes agree on
// one key) when it does not exist yet.
base::Result<std::string> machineKey() {
  // Held over the whole read or creation. The temporary name below differs only by process, so two
  // threads without the lock would collide on it.
  base::MutexLock lock(create_mu);
  std::string path = MachineKeyPath();
  // The second round reads the key that another process stored between this one's open and link.
  for (int attempt = 0; attempt < 2; attempt++) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      // Asks for one byte more than a key has, so a file that is too long shows up as well as one
      // that is too short.
      std::string key(kKeyLen + 1, '\0');
      ssize_t n = ::read(fd, key.data(), key.size());
      ::close(fd);
      if (n != static_cast<ssize_t>(kKeyLen)) return base::Fail("the machine key file " + path + " is damaged");
      key.resize(kKeyLen);
      return key;
    }
    // Only a missing file leads to a new key; one that exists but cannot be opened is reported.
    if (errno != ENOENT) return base::Fail(sysErr("cannot read the machine key"));
    std::error_code ec;
    // The result is not looked at: if the folder could not be made, creating the temporary file
    // below fails and reports it.
    std::filesystem::create_directories(base::U8Path(path).parent_path(), ec);
    std::string key(kKeyLen, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), kKeyLen) != 1) {
      return base::Fail("cannot make a machine key: no random source");
    }
    std::string tmp = path + ".tmp" + std::to_string(::getpid());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return base::Fail(sysErr("cannot create the machine key"));
    // The key is complete and flushed under the temporary name before it gets its real one, so no
    // reader meets half a key.
    bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) {
      ::unlink(tmp.c_str());
      return base::Fail(sysErr("cannot write the machine key"));
    }
    // link() refuses an existing target: a key another process made first wins.
    int rc = ::link(tmp.c_str(), path.c_str());
    // Saved because the unlink may change errno; it is put back below for sysErr.
    int err = errno;
    ::unlink(tmp.c_str());
    if (rc == 0) return key;
    if (err != EEXIST) {
      errno = err;
      return base::Fail(sysErr("cannot store the machine key"));
    }
  }
  return base::Fail("cannot read the machine key " + path);
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

const base::Error ErrNetNotSupported("network folders (\\\\SERVER\\Share) are not supported on this system");

base::Result<std::string> Protect(std::string_view plain) {
  if (plain.empty()) return base::Fail("nothing to protect");
  auto key = machineKey();
  if (!key) return base::Fail(key.error());
  std::string out(1 + kNonceLen + plain.size() + kTagLen, '\0');
  out[0] = static_cast<char>(kVersion);
  auto* nonce = reinterpret_cast<unsigned char*>(out.data() + 1);
  // A new nonce for every call, since GCM loses its protection when a nonce repeats under one key.
  // The same text therefore gives different blobs.
  if (RAND_bytes(nonce, kNonceLen) != 1) return base::Fail("cannot protect: no random source");
  CipherCtx c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  auto* body = reinterpret_cast<unsigned char*>(out.data() + 1 + kNonceLen);
  // The tag exists only after the final step, so it is fetched last. GCM adds no padding, which
  // puts it exactly at body + plain.size().
  if (!c ||
      EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key->data()),
                         nonce) != 1 ||
      EVP_EncryptUpdate(c.get(), body, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.get(), body + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, body + plain.size()) != 1) {
    return base::Fail("cannot protect: the cipher failed");
  }
  return out;
}

base::Result<std::string> Unprotect(std::string_view sealed) {
  if (sealed.empty()) return base::Fail("nothing to unprotect");
  const base::Error unreadable("the protected data cannot be read on this computer");
  // The length test also keeps the subtraction below from wrapping; 29 bytes is the shortest blob
  // let through.
  if (sealed.size() < 1 + kNonceLen + kTagLen || static_cast<unsigned char>(sealed[0]) != kVersion) {
    return base::Fail(unreadable);
  }
  auto key = machineKey();
  if (!key) return base::Fail(key.error());
  // For a blob of 40 bytes, 40 - 1 - 12 - 16 leaves 11 bytes of text.
  size_t n = sealed.size() - 1 - kNonceLen - kTagLen;
  std::string plain(n, '\0');
  std::string tag(sealed.substr(1 + kNonceLen + n));
  CipherCtx c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  // The expected tag must be set before the final step, which compares it. Until that succeeds,
  // plain holds unverified bytes, so it is returned only afterwards; a wrong key and a changed
  // text or tag end in the same error.
  if (!c ||
      EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key->data()),
                         reinterpret_cast<const unsigned char*>(sealed.data() + 1)) != 1 ||
      EVP_DecryptUpdate(c.get(), out, &len, reinterpret_cast<const unsigned char*>(sealed.data() + 1 + kNonceLen),
                        static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.get(), out + len, &len) != 1) {
    return base::Fail(unreadable);
  }
  return plain;
}

}  // namespace velqor::platform
