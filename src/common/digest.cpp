/*
 * Turns digests and random bytes into lowercase hex. The one-shot functions hash a whole buffer
 * with an algorithm handle that each keeps in a static, while Sha256 carries one context across
 * update() calls and is what the descriptor and file readers feed block by block. A failing digest
 * or random source throws std::runtime_error; a failing read gives nullopt and leaves the reason
 * in errno.
 */
#include "common/digest.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <stdexcept>

namespace talvoreen::digest {

namespace {

std::string to_hex(const unsigned char* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '\0');
  for (size_t i = 0; i < n; ++i) {
    // High nibble first: the byte 0xa7 puts 'a' at 2i and '7' at 2i + 1.
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::string hex_digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) {
    throw std::runtime_error("digest failed");
  }
  return to_hex(out, len);
}

// Fills `buf` from the system's random source; OpenSSL's generator first, getrandom(2) when it
// is not available.
void random_bytes(unsigned char* buf, size_t n) {
  if (RAND_bytes(buf, static_cast<int>(n)) == 1) return;
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(buf + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw std::runtime_error("no random source available");
    // getrandom may give fewer bytes than asked, so the next round continues behind those already
    // filled.
    got += static_cast<size_t>(r);
  }
}

// The algorithms fetched once: the EVP_md5()-style handles make OpenSSL look the algorithm up
// again on every digest, which costs more than hashing a short text. A fetched handle may be used
// by any number of threads at once.
const EVP_MD* fetched(const char* name, const EVP_MD* fallback) {
  // The fetched handle is not freed here: the callers hold it in statics for the life of the
  // process.
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  return md != nullptr ? md : fallback;
}

}  // namespace

std::string md5_hex(std::string_view data) {
  static const EVP_MD* const md = fetched("MD5", EVP_md5());
  return hex_digest(md, data);
}
std::string sha1_hex(std::string_view data) {
  static const EVP_MD* const md = fetched("SHA1", EVP_sha1());
  return hex_digest(md, data);
}
std::string sha256_hex(std::string_view data) {
  static const EVP_MD* const md = fetched("SHA256", EVP_sha256());
  return hex_digest(md, data);
}

// If this throws, ~Sha256 does not run, but ctx_ is already a complete member and frees the
// context itself.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("digest failed");
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1)
    throw std::runtime_error("digest failed");
}

std::string Sha256::hex_digest() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), out, &len) != 1) throw std::runtime_error("digest failed");
  return to_hex(out, len);
}

// Defined here because the header only forward-declares the context type and does without the
// OpenSSL includes.
void Sha256::CtxFree::operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }

std::optional<std::string> sha256_fd_hex(int fd, std::optional<uint64_t> upto) {
  Sha256 sha;
  std::array<char, 65536> buf;
  // Without `upto` only the end of the file ends the loop; an `upto` of 0 reads nothing and gives
  // the digest of no bytes.
  for (uint64_t at = 0; !upto || at < *upto;) {
    // With `upto` at 100000, a full first read takes 65536 bytes and the second asks for the
    // remaining 34464.
    const size_t want = upto ? static_cast<size_t>(std::min<uint64_t>(buf.size(), *upto - at)) : buf.size();
    const ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) {
      if (!upto) break;
      errno = EIO;  // shorter than the bytes asked for
      return std::nullopt;
    }
    sha.update(std::string_view(buf.data(), static_cast<size_t>(n)));
    at += static_cast<uint64_t>(n);
  }
  return sha.hex_digest();
}

std::optional<std::string> sha256_file_hex(const std::string& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> digest = sha256_fd_hex(fd, std::nullopt);
  // close may overwrite errno, so the value the read left is saved and put back for the caller.
  const int err = errno;
  ::close(fd);
  errno = err;
  return digest;
}

std::string random_hex(size_t n) {
  std::string bytes(n, '\0');
  random_bytes(reinterpret_cast<unsigned char*>(bytes.data()), n);
  return to_hex(reinterpret_cast<const unsigned char*>(bytes.data()), n);
}

std::string uuid4_hex() {
  unsigned char b[16];
  random_bytes(b, sizeof b);
  // A random 0xff becomes 0x4f here and 0xbf below, so hex digit 13 is 4 and digit 17 is 8, 9, a
  // or b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return to_hex(b, sizeof b);
}

std::string uuid4() {
  const std::string h = uuid4_hex();
  // Groups of 8, 4, 4, 4 and 12 digits: 32 digits and four dashes make 36 characters.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes one length for both buffers, so the sizes must match before it runs.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace talvoreen::digest
