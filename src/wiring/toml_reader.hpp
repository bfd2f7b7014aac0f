#pragma once
// A TOML reader that checks a whole document and keeps its shape (which key paths hold tables,
// arrays of tables and values), so the wiring can see that a configuration it would write still
// reads, and why not when it does not.
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvoreen::wiring {

enum class TomlKind { absent, table, inline_table, array_of_tables, value };

struct TomlNode;

struct TomlDoc {
  bool ok() const { return error.empty(); }
  // What `path` holds, from the root (absent past an array of tables or a value).
  TomlKind kind(std::initializer_list<std::string_view> path) const;

  std::string error;  // empty when the text reads
  size_t line = 0;    // of the error, from 1
  std::shared_ptr<const TomlNode> root;
};

// Reads `text` as TOML 1.0, also taking what TOML 1.1 adds (newlines and a trailing comma in
// inline tables, \e and \x escapes, times without seconds), so that no file its readers take is
// refused. A UTF-8 byte-order mark at the start is skipped.
TomlDoc read_toml(std::string_view text);

// Where the strings of a TOML text stand, found by the same reading as read_toml's but without
// its checks of keys, tables and values, so that the text of a string is told from the file's own
// lines also in a file those checks refuse.
struct TomlStrings {
  // Every string, keys included, from its opening quote to past its closing quotes, in order. The
  // reading stops where the text's form breaks: strings past that point are not known, except
  // that a multi-line string it stopped inside runs to the end of the text.
  std::vector<std::pair<size_t, size_t>> spans;
  // Whether byte `at` lies inside one of the strings (its opening quote included).
  bool inside(size_t at) const;
};
TomlStrings toml_strings(std::string_view text);

}  // namespace talvoreen::wiring
