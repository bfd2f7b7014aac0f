#pragma once
// Files that belong to a person (configurations, instruction files), replaced the way an editor
// saves them: through a link to its target, with the file's own permission bits, atomically.
#include <optional>
#include <string>
#include <string_view>

namespace talvoreen::user_files {

// The path a write to `path` lands on: a symbolic link there, and at each of its targets, is
// followed to the first name that is no link (relative targets taken against the link's folder);
// that name need not exist yet. nullopt (errno kept, ELOOP after 40 links) when a link cannot be
// read.
std::optional<std::string> link_target(const std::string& path);

// Replaces the file's content: a symbolic link at `path` is followed (the link stays, its final
// target gets the bytes); the bytes go to a uniquely named temporary file beside that target,
// with the old file's permission bits (a new file: 0666 less the umask), flushed to disk and
// renamed over it. False (errno kept) on failure: the old content untouched, or (when the old
// bits alone could not be set back) the new content in place with bits no wider than the old.
bool replace(const std::string& path, std::string_view bytes);

}  // namespace talvoreen::user_files
