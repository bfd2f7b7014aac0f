#pragma once
// Error kinds that callers are meant to see: a wrong argument kind, a bad value, undecodable bytes.
#include <stdexcept>
#include <string>
#include <system_error>

namespace talvoreen {

// An argument of the wrong kind (a non-text where text is required, a non-map record).
struct TypeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An argument of the right kind but an unusable value (a salience that is no number).
struct ValueError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Bytes that are not valid UTF-8 where text was expected; the whole read fails.
struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A failed write of a file, with its errno, whose text says it all (which file, why, what to do).
struct WriteError : std::system_error {
  WriteError(int err, std::string text)
      : std::system_error(err, std::generic_category()), text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

}  // namespace talvoreen
