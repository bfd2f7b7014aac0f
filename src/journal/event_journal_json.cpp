// JSON lines read through simdjson where it reads them exactly as our strict reader does.
#include "journal/event_journal_json.hpp"

#include <cmath>
#include <unordered_map>

namespace talvoreen::event_journal::detail {

namespace {

namespace dom = simdjson::dom;

// Lines nested deeper than this go to json::parse, which holds the limit (512) itself.
constexpr size_t kFastDepth = 256;
// Objects with more members than this get a hash index for their repeated-key check.
constexpr size_t kIndexedObject = 16;
// The parser's first capacity; it grows on its own for longer lines.
constexpr size_t kFirstCapacity = 1 << 16;

using Members = Json::object_t::Container;

// Builds the members in the order their keys first appear. A repeated key keeps its first place
// and takes its last value: {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}.
Json object_to_json(dom::object obj) {
  Json out = Json::object();
  // Appended past the container's own key search: the lookups below already did it.
  auto& members = static_cast<Members&>(out.get_ref<Json::object_t&>());
  // Needed for more than speed: index holds views of the keys stored in members, and a
  // reallocation would move short keys and leave those views dangling.
  members.reserve(obj.size());
  std::unordered_map<std::string_view, size_t> index;
  for (const dom::key_value_pair field : obj) {
    Json* earlier = nullptr;
    if (members.size() > kIndexedObject) {
      // Built once, when 17 members are already stored; smaller objects never pay for hashing.
      if (index.empty()) {
        for (size_t i = 0; i < members.size(); ++i) index.emplace(members[i].first, i);
      }
      if (const auto hit = index.find(field.key); hit != index.end()) earlier = &members[hit->second].second;
    } else {
      for (auto& [k, v] : members) {
        if (k == field.key) earlier = &v;
      }
    }
    if (earlier) {
      *earlier = to_json(field.value);
      continue;
    }
    members.emplace_back(std::string(field.key), to_json(field.value));
    // Once built, the index must learn each new member, or a later repeat of its key would be
    // appended as a second member.
    if (!index.empty()) index.emplace(members.back().first, members.size() - 1);
  }
  return out;
}

}  // namespace

// The text is made valid first and measured before the padding goes on, so size_ counts the
// decoded text without the trailing spaces.
PaddedText::PaddedText(std::string text) : buf_(std::move(text)) {
  if (!valid_utf8(buf_)) buf_ = decode_lossy(buf_);
  size_ = buf_.size();
  buf_.append(kPadding, ' ');
}

PaddedText PaddedText::copy_of(std::string_view text) {
  if (!valid_utf8(text)) return PaddedText(decode_lossy(text));
  std::string buf;
  // Room for the padding too, so that the constructor's append does not reallocate and copy the
  // text again.
  buf.reserve(text.size() + kPadding);
  buf.append(text);
  return PaddedText(std::move(buf));
}

// Shrinking keeps the capacity, which lets ingest_file fill the same buffer with its next batch.
// Text that was ill-formed comes back in its decoded form.
std::string PaddedText::release() && {
  buf_.resize(size_);
  return std::move(buf_);
}

JsonLines::JsonLines() {
  // Without its depth limit the parser would take lines json::parse refuses; if it cannot be
  // set up, every line goes to json::parse.
  usable_ = parser_.allocate(kFirstCapacity, kFastDepth) == simdjson::SUCCESS &&
            parser_.max_depth() == kFastDepth;
}

// The element points into parser_ and holds only until the next parse, so callers must finish with
// it first.
std::optional<simdjson::dom::element> JsonLines::dom(std::string_view padded_line) {
  if (!usable_) return std::nullopt;
  // The false stops simdjson from copying the line into a padded buffer of its own, so the line
  // must lie inside a PaddedText, where reading past its end stays within the buffer.
  auto parsed = parser_.parse(padded_line.data(), padded_line.size(), false);
  if (parsed.error()) return std::nullopt;
  return parsed.value_unsafe();
}

std::optional<Json> JsonLines::parse(std::string_view padded_line) {
  if (const auto doc = dom(padded_line)) {
    try {
      // A throw from any depth drops the half-built value, and the whole line is read again below.
      return to_json(*doc);
    } catch (const NeedsStrictReader&) {
    }
  }
  return json::parse(padded_line);
}

// Recursion is bounded by the depth limit the parser was set up with. The unchecked getters rely
// on the type tested by the switch.
Json to_json(simdjson::dom::element e) {
  switch (e.type()) {
    case dom::element_type::OBJECT: return object_to_json(e.get_object().value_unsafe());
    case dom::element_type::ARRAY: {
      const dom::array arr = e.get_array().value_unsafe();
      Json out = Json::array();
      auto& items = out.get_ref<Json::array_t&>();
      items.reserve(arr.size());
      for (const dom::element item : arr) items.push_back(to_json(item));
      return out;
    }
    case dom::element_type::STRING: return Json(std::string(e.get_string().value_unsafe()));
    case dom::element_type::INT64: return Json(e.get_int64().value_unsafe());
    // Only integers too large for int64 arrive here, such as 9223372036854775808.
    case dom::element_type::UINT64: return Json(e.get_uint64().value_unsafe());
    case dom::element_type::DOUBLE: {
      const double d = e.get_double().value_unsafe();
      // A subnormal such as 5e-324 sends the line to json::parse; zero is classed apart and
      // passes.
      if (std::fpclassify(d) == FP_SUBNORMAL) throw NeedsStrictReader{};
      return Json(d);
    }
    case dom::element_type::BOOL: return Json(e.get_bool().value_unsafe());
    case dom::element_type::NULL_VALUE: return Json(nullptr);
  }
  return Json(nullptr);
}

// Scans to the end because the last repeat wins, as in object_to_json. A missing key gives
// nullopt, a null value gives a null element.
std::optional<simdjson::dom::element> last_field(simdjson::dom::object obj, std::string_view key) {
  std::optional<simdjson::dom::element> found;
  for (const dom::key_value_pair field : obj) {
    if (field.key == key) found = field.value;
  }
  return found;
}

// Empty containers, empty text, zero, false and null count as unset; the text "0" is set.
bool is_set(simdjson::dom::element e) {
  switch (e.type()) {
    case dom::element_type::OBJECT: return e.get_object().value_unsafe().size() != 0;
    case dom::element_type::ARRAY: return e.get_array().value_unsafe().size() != 0;
    case dom::element_type::STRING: return !e.get_string().value_unsafe().empty();
    case dom::element_type::INT64: return e.get_int64().value_unsafe() != 0;
    case dom::element_type::UINT64: return e.get_uint64().value_unsafe() != 0;
    case dom::element_type::DOUBLE: return e.get_double().value_unsafe() != 0.0;
    case dom::element_type::BOOL: return e.get_bool().value_unsafe();
    case dom::element_type::NULL_VALUE: return false;
  }
  return false;
}

bool is_text(simdjson::dom::element e, std::string_view s) {
  return e.type() == dom::element_type::STRING && e.get_string().value_unsafe() == s;
}

bool valid_utf8(std::string_view s) { return simdjson::validate_utf8(s.data(), s.size()); }

}  // namespace talvoreen::event_journal::detail
