#pragma once
// Small JSON files that several processes load, change and save (cursor maps): every change runs
// under the file's advisory lock and is saved through a uniquely named temporary file and a rename.
#include <functional>
#include <string>

#include "common/json.hpp"

namespace talvoreen::locked_json {

// Takes the advisory lock of the file at `path` (making the file and its folders when missing),
// loads it as one JSON object (a file that is empty, unreadable, not JSON or no object loads as
// the empty object), and calls `change` with it while the lock is held. When `change` returns
// true the object is saved, rendered on one line with every non-ASCII character escaped and no
// line end. An exception from `change` passes through and nothing is saved. False (errno kept)
// when the file could not be locked or the save failed; `change` has not run in the first case.
bool update(const std::string& path, const std::function<bool(Json& map)>& change);

}  // namespace talvoreen::locked_json
