#pragma once
// Digests (lowercase hex) and random identifiers.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace talvoreen::digest {

std::string md5_hex(std::string_view data);
std::string sha1_hex(std::string_view data);
std::string sha256_hex(std::string_view data);
// SHA-256 of a file's bytes, streamed; nullopt when the file cannot be read.
std::optional<std::string> sha256_file_hex(const std::string& path);

// A random version-4 UUID: 32 lowercase hex digits without dashes, and the 36-character form.
std::string uuid4_hex();
std::string uuid4();

// `n` bytes from a cryptographically secure source, as 2n lowercase hex digits.
std::string random_hex(size_t n);

// Constant-time comparison of two secrets.
bool equal_constant_time(std::string_view a, std::string_view b);

}  // namespace talvoreen::digest
