#pragma once
// Error kinds that callers are meant to see: a wrong argument kind, a bad value, undecodable bytes.
#include <stdexcept>
#include <string>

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

}  // namespace talvoreen
