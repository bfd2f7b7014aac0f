#include "models/weights_download.hpp"

#include <stdexcept>

namespace talvoreen::weights_download {

const Catalogue& MODELS() {
  static const Catalogue rows;
  return rows;
}

const ModelRow* find_row(const Catalogue&, std::string_view) { return nullptr; }
std::string models_dir(Platform) { return {}; }
std::string _models_dir_with(const std::optional<std::string>&, Platform) { return {}; }
std::optional<std::string> _extension_models_dir(Platform) { return std::nullopt; }
std::string model_path(std::string_view, Platform) { return {}; }
void default_sink(const std::string&) {}
std::optional<std::string> ensure_model(const std::string&, const Sink&) { return std::nullopt; }
std::optional<std::string> ensure_model(const std::string&, const Sink&, const Source&) {
  return std::nullopt;
}
Installed ensure_all(const Sink&) { return {}; }
Installed ensure_all(const Sink&, const Source&) { return {}; }
Transfer _stream_to_file(const std::string&, const std::string&, const std::string&, bool,
                         const std::function<void(uint64_t)>&) {
  return {};
}

}  // namespace talvoreen::weights_download
