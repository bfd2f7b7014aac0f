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

// Where the strings and the top-level lines of a TOML text stand, found by the same reading as
// read_toml's but without its checks of keys, tables and values, so that the text of a string or
// of a multi-line array is told from the file's own lines also in a file those checks refuse.
struct TomlPlaces {
  // Every string, keys included, from its opening quote to past its closing quotes, in order. The
  // reading stops where the text's form breaks: strings past that point are not known, except
  // that a multi-line string it stopped inside runs to the end of the text.
  std::vector<std::pair<size_t, size_t>> strings;
  // The start of every line that begins between top-level statements (where a key, a table
  // header, a comment or a blank line may stand), in order: not the lines inside a multi-line
  // string, array or inline table.
  std::vector<size_t> top_lines;
  // Where the reading stopped because the form broke; the text's size when it read to the end.
  size_t read_to = 0;

  // Whether byte `at` lies inside one of the strings (its opening quote included).
  bool in_string(size_t at) const;
  // Whether the line starting at byte `at` stands between top-level statements. Past the place
  // where the reading stopped nothing is known, and a line there counts unless a multi-line string
  // left open holds it.
  bool top_level_line(size_t at) const;
};
TomlPlaces toml_places(std::string_view text);

}  // namespace talvoreen::wiring
