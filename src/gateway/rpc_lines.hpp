#pragma once
// The lines of the MCP server's standard input: read with a bound on their length, and the source
// text of each request's "id", which the reply carries back exactly as the client wrote it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/daemon_client.hpp"

namespace talvoreen::gateway {

// A line longer than this is not held: it is read on to its end and dropped. Twice the daemon's
// request bound, so every request the daemon could take passes.
inline constexpr size_t MAX_LINE_BYTES = 2 * daemon_client::kMaxRequestBytes;
// The longest id source text that is kept.
inline constexpr size_t ID_TEXT_MAX = 65536;

// Finds, in one JSON text fed in pieces of any size, the source text of the "id" member of each
// request in it: of the top-level object (request 0), or of each object of a top-level array (its
// position there). Holds at most ID_TEXT_MAX bytes of one id and checks nothing else, so a text
// far too long to keep can be read through it.
class IdSniffer {
 public:
  void feed(std::string_view bytes);
  // Ends the text: a number at its very end is complete.
  void finish();

  // Whether the text is one object or array that closed, with nothing but white space after it.
  bool closed() const { return depth_ == 0 && (top_ == '{' || top_ == '[') && done_ && !extra_; }
  bool batch() const { return top_ == '['; }
  // Request position to the source text of its last "id" member (white space around it left
  // out); nullopt for an id longer than ID_TEXT_MAX.
  const std::map<size_t, std::optional<std::string>>& ids() const { return ids_; }

 private:
  enum class Phase { key, colon, value, after };
  enum class Capture { none, scalar, string, nested };

  void byte(char c);
  void in_string(char c);
  void open(char c);
  void close(char c);
  void other(char c);
  void begin_capture(Capture kind);
  void keep(char c);
  void end_capture();
  bool at_members() const { return in_request_ && depth_ == member_depth(); }
  uint64_t member_depth() const { return top_ == '[' ? 2 : 1; }

  uint64_t depth_ = 0;
  char top_ = 0;  // '{', '[', or 'x' for a text whose value is no object or array
  bool done_ = false;
  bool extra_ = false;  // text after the top value
  bool string_ = false;
  bool escaped_ = false;
  bool in_request_ = false;  // inside a request object, at or below its members
  Phase phase_ = Phase::key;
  size_t request_ = 0;
  std::string key_;  // source text of the key being read, quotes included
  bool reading_key_ = false;
  bool id_member_ = false;
  Capture capture_ = Capture::none;
  std::string value_;
  bool value_too_long_ = false;
  std::map<size_t, std::optional<std::string>> ids_;
};

// An id's source text as a reply line carries it: pure ASCII, the escapes kept as written, every
// other character from 0x7f up written \uXXXX (astral ones as a surrogate pair). nullopt when the
// text holds NaN or Infinity, which no JSON reader takes.
std::optional<std::string> ascii_id(std::string_view source);

// Splits a byte stream into lines: the search for a line end resumes where it stopped, and a line
// longer than MAX_LINE_BYTES is read on to its end through an IdSniffer instead of being held.
class LineReader {
 public:
  using Line = std::function<bool(std::string_view line)>;  // false stops the reading
  using Overlong = std::function<bool(const IdSniffer& ids)>;  // at the end of an overlong line

  LineReader(Line line, Overlong overlong)
      : line_(std::move(line)), overlong_(std::move(overlong)) {}

  // Takes the next piece of input and hands on every line it completes; false once a handler
  // asked to stop.
  bool take(std::string_view piece);
  // The end of input: a last line without a line end still counts.
  void finish();

 private:
  bool take_held();
  bool overlong(std::string_view line);  // one held whole: it came in the same piece as its end
  bool end_overlong();

  Line line_;
  Overlong overlong_;
  std::string held_;
  size_t scanned_ = 0;               // bytes of held_ known to hold no line end
  std::optional<IdSniffer> dropping_;  // set while an overlong line is read on to its end
};

}  // namespace talvoreen::gateway
