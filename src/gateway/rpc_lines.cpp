/*
 * Splits a byte stream into lines and recovers request ids even from lines too long to hold.
 * LineReader gathers pieces until a line end and passes each line to its handler; once an
 * unfinished line outgrows the bound, its bytes go through an IdSniffer, which the overlong
 * handler receives at the line's end. The sniffer is a byte-by-byte state machine over nesting
 * depth, strings and the position within a member, so pieces may break anywhere. ascii_id
 * separately rewrites an id's source text as ASCII.
 */
#include "gateway/rpc_lines.hpp"

#include <utility>

#include "common/json.hpp"
#include "common/text.hpp"

namespace talvoreen::gateway {
namespace {

// Keys longer than this (quotes and escapes included) cannot spell "id".
constexpr size_t kKeyMax = 64;

bool key_is_id(const std::string& key) {
  if (key == "\"id\"") return true;
  // An escaped spelling, such as "\u0069d", reads as the same key.
  if (key.size() > kKeyMax || key.find('\\') == std::string::npos) return false;
  const auto read = json::parse(key);
  return read && read->is_string() && read->get_ref<const std::string&>() == "id";
}

}  // namespace

// ---- IdSniffer -----------------------------------------------------------------------------

void IdSniffer::feed(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    if (string_ && !escaped_ && !reading_key_ && capture_ == Capture::none) {
      // Inside a text nobody keeps: straight on to its next quote or backslash.
      i = bytes.find_first_of("\"\\", i);
      // string_ stays set, so the next piece continues inside the same text.
      if (i == std::string_view::npos) return;
    }
    byte(bytes[i++]);
  }
}

void IdSniffer::finish() {
  // Only a scalar lacks an end mark of its own; a string or nested id still open here is not
  // recorded.
  if (capture_ == Capture::scalar) end_capture();
}

void IdSniffer::byte(char c) {
  if (string_) return in_string(c);
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
      if (capture_ == Capture::scalar) end_capture();
      else if (capture_ == Capture::nested) keep(c);
      return;
    case '{':
    case '[':
      return open(c);
    case '}':
    case ']':
      return close(c);
    default:
      return other(c);
  }
}

void IdSniffer::in_string(char c) {
  // Stores up to kKeyMax + 1 bytes, so that key_is_id can tell a longer key from one of exactly
  // kKeyMax and refuse it.
  if (reading_key_ && key_.size() <= kKeyMax) key_.push_back(c);
  if (capture_ != Capture::none) keep(c);
  // The byte after a backslash is consumed without being examined, so an escaped quote does not
  // end the text.
  if (escaped_) {
    escaped_ = false;
    return;
  }
  if (c == '\\') {
    escaped_ = true;
    return;
  }
  if (c != '"') return;
  string_ = false;
  if (reading_key_) {
    reading_key_ = false;
    id_member_ = key_is_id(key_);
    phase_ = Phase::colon;
  } else if (capture_ == Capture::string) {
    end_capture();
  }
}

void IdSniffer::open(char c) {
  if (capture_ == Capture::scalar) return keep(c);  // no JSON: the id will not read
  if (capture_ == Capture::nested) {
    keep(c);
  } else if (at_members() && phase_ == Phase::value) {
    // Must happen before depth_ grows, because at_members holds only at the member depth.
    phase_ = Phase::after;
    if (id_member_) {
      begin_capture(Capture::nested);
      keep(c);
    }
  }
  if (depth_ == 0) {
    if (top_ != 0) extra_ = true;
    else top_ = c;
  }
  ++depth_;
  if (extra_) return;
  if (depth_ == 1 && top_ == '{') {
    in_request_ = true;
    phase_ = Phase::key;
  } else if (depth_ == 2 && top_ == '[') {
    // In a batch only objects directly inside the array are requests; an array element there has
    // no members to read.
    in_request_ = c == '{';
    phase_ = Phase::key;
  }
}

void IdSniffer::close(char c) {
  if (capture_ == Capture::scalar) end_capture();
  if (capture_ == Capture::nested) keep(c);
  if (depth_ == 0) {
    // Returning here also keeps the unsigned depth_ from wrapping below zero.
    extra_ = true;
    return;
  }
  --depth_;
  // For {"id":{"a":1}} the capture opens at depth 1, the inner object raises it to 2, and its
  // brace brings it back to 1, which completes the id.
  if (capture_ == Capture::nested && depth_ == member_depth()) end_capture();
  if (depth_ < member_depth()) in_request_ = false;
  if (depth_ == 0) done_ = true;
}

void IdSniffer::other(char c) {
  if (capture_ == Capture::scalar) {
    if (c != ',') return keep(c);
    // The comma is then handled below as well: in {"id":7,"x":1} it both ends the 7 and starts the
    // search for the next key.
    end_capture();
  }
  if (capture_ == Capture::nested) {
    keep(c);
    // Tracked inside a nested id too, so brackets within its texts do not change the depth.
    string_ = c == '"';
    return;
  }
  if (depth_ == 0) {
    // A value that is no object or array, or anything after the top value.
    if (top_ != 0) extra_ = true;
    else top_ = 'x';
    string_ = c == '"';
    return;
  }
  switch (c) {
    case ',':
      if (at_members()) phase_ = Phase::key;
      else if (depth_ == 1 && top_ == '[') ++request_;
      return;
    case ':':
      if (at_members() && phase_ == Phase::colon) phase_ = Phase::value;
      return;
    case '"':
      string_ = true;
      if (at_members() && phase_ == Phase::key) {
        reading_key_ = true;
        key_.assign(1, c);
        return;
      }
      break;
    default:
      break;
  }
  // The first byte of a member's value: a text, a number or a literal.
  if (!at_members() || phase_ != Phase::value) return;
  // Leaving Phase::value at the first byte keeps the rest of a literal such as true from starting
  // a value again.
  phase_ = Phase::after;
  if (!id_member_) return;
  begin_capture(c == '"' ? Capture::string : Capture::scalar);
  keep(c);
}

void IdSniffer::begin_capture(Capture kind) {
  capture_ = kind;
  value_.clear();
  value_too_long_ = false;
}

void IdSniffer::keep(char c) {
  if (value_.size() < ID_TEXT_MAX)
    value_.push_back(c);
  else
    value_too_long_ = true;
}

void IdSniffer::end_capture() {
  capture_ = Capture::none;
  if (value_too_long_)
    ids_[request_] = std::nullopt;
  else
    ids_[request_] = std::exchange(value_, {});
}

// ---- ascii_id ------------------------------------------------------------------------------

std::optional<std::string> ascii_id(std::string_view source) {
  std::string out;
  out.reserve(source.size());
  bool in_text = false;
  size_t i = 0;
  while (i < source.size()) {
    const auto c = static_cast<unsigned char>(source[i]);
    if (!in_text) {
      if (c == 'N' || c == 'I') return std::nullopt;  // NaN, Infinity, -Infinity
      in_text = c == '"';
      out.push_back(source[i++]);
      continue;
    }
    if (c == '\\' && i + 1 < source.size()) {
      out.append(source.substr(i, 2));  // an escape stays as written, a lone surrogate's too
      i += 2;
      continue;
    }
    if (c < 0x7F) {
      in_text = c != '"';
      out.push_back(source[i++]);
      continue;
    }
    // A run of characters from 0x7f up, escaped as every reply line escapes them.
    const size_t start = i;
    while (i < source.size() && static_cast<unsigned char>(source[i]) >= 0x7F) ++i;
    const std::string run = json::render(Json(text::decode_lossy(source.substr(start, i - start))),
                                         json::Ascii::escape);
    out.append(run, 1, run.size() - 2);
  }
  return out;
}

// ---- LineReader ----------------------------------------------------------------------------

bool LineReader::take(std::string_view piece) {
  if (dropping_) {
    const size_t end = piece.find('\n');
    dropping_->feed(piece.substr(0, end));
    if (end == std::string_view::npos) return true;
    if (!end_overlong()) return false;
    piece.remove_prefix(end + 1);
  }
  held_.append(piece);
  return take_held();
}

bool LineReader::take_held() {
  size_t start = 0;
  for (size_t end; (end = held_.find('\n', scanned_)) != std::string::npos;) {
    const std::string_view line = std::string_view(held_).substr(start, end - start);
    // The line is a view into held_, valid only during the handler's call; held_ is therefore
    // trimmed after the loop.
    if (!(line.size() > MAX_LINE_BYTES ? overlong(line) : line_(line))) return false;
    start = end + 1;
    scanned_ = start;
  }
  held_.erase(0, start);
  scanned_ = held_.size();
  if (held_.size() <= MAX_LINE_BYTES) return true;
  // Too long to hold: only what the reply to it needs is kept from here on.
  dropping_.emplace();
  dropping_->feed(held_);
  // Swapping with an empty string releases the buffer, whereas clear() would normally keep its
  // capacity.
  std::string().swap(held_);
  scanned_ = 0;
  return true;
}

bool LineReader::overlong(std::string_view line) {
  IdSniffer ids;
  ids.feed(line);
  ids.finish();
  return overlong_(ids);
}

bool LineReader::end_overlong() {
  // Moved out and reset before the handler runs, so the reader is already back to holding lines
  // normally.
  IdSniffer ids = std::move(*dropping_);
  dropping_.reset();
  ids.finish();
  return overlong_(ids);
}

void LineReader::finish() {
  if (dropping_) {
    end_overlong();
    return;
  }
  // take_held never leaves more than MAX_LINE_BYTES held.
  if (!held_.empty()) line_(held_);
  held_.clear();
  scanned_ = 0;
}

}  // namespace talvoreen::gateway
