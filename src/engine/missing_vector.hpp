#pragma once
// An entry whose vector is not stored: what the embedding of missing vectors works through.
#include <string>

namespace talvoreen::daemon {

// An entry without a stored vector: the text to embed, and where its vector is stored.
struct MissingVector {
  std::string id;
  std::string dir;  // "" for an entry without a directory: never stored
  std::string passage;
};

}  // namespace talvoreen::daemon
