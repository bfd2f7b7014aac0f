#pragma once
// Digests (lowercase hex) and random identifiers.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace talvoreen::digest {

// FNV-1a of 64 bits: a quick hash that is the same on every build, for short keys and words.
constexpr uint64_t fnv1a64(std::string_view s) {
  uint64_t h = 1469598103934665603ULL;
  for (const char c : s) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  return h;
}

std::string md5_hex(std::string_view data);
std::string sha1_hex(std::string_view data);
std::string sha256_hex(std::string_view data);
// SHA-256 of data that arrives in pieces: update() with each piece, then hex_digest() once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  std::string hex_digest();

 private:
  struct CtxFree {
    void operator()(evp_md_ctx_st* c) const;
  };
  std::unique_ptr<evp_md_ctx_st, CtxFree> ctx_;
};

// SHA-256 of a file's bytes, streamed; nullopt when the file cannot be read.
std::optional<std::string> sha256_file_hex(const std::string& path);
// The same for the open file `fd`, read from its start (its offset left alone): all of it, or its
// first `upto` bytes, when nullopt (errno kept; EIO) it is shorter.
std::optional<std::string> sha256_fd_hex(int fd, std::optional<uint64_t> upto);

// A random version-4 UUID: 32 lowercase hex digits without dashes, and the 36-character form.
std::string uuid4_hex();
std::string uuid4();

// `n` bytes from a cryptographically secure source, as 2n lowercase hex digits.
std::string random_hex(size_t n);

// Constant-time comparison of two secrets.
bool equal_constant_time(std::string_view a, std::string_view b);

}  // namespace talvoreen::digest
