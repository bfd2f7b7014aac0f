#include "common/locked_json.hpp"

#include <optional>

#include "common/files.hpp"

namespace talvoreen::locked_json {

bool update(const std::string& path, const std::function<bool(Json& map)>& change) {
  std::optional<files::LockedFile> lock = files::LockedFile::open(path, /*create=*/true);
  if (!lock) return false;
  // The lock is on the file the path names now, so this read sees the last save.
  std::optional<Json> loaded = json::parse(files::read_all(path).data);
  Json map = loaded && loaded->is_object() ? std::move(*loaded) : Json::object();
  if (!change(map)) return true;
  return files::replace_atomically(path, json::render(map, json::Ascii::escape));
}

}  // namespace talvoreen::locked_json
