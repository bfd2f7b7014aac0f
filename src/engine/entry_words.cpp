/*
 * Turns entry texts into hashes that writers can compare cheaply. A text becomes a sorted set of
 * word hashes plus the hash of a normalised key, and two such sets are compared in one merge walk.
 * The cache works out missing entries under one mutex and touches its map under another, so
 * look-ups of known entries go on meanwhile.
 */
#include "engine/entry_words.hpp"

#include <algorithm>
#include <array>

#include "common/digest.hpp"
#include "common/text.hpp"
#include "store/scoring.hpp"

namespace talvoreen::daemon {

namespace {

const std::string& text_field(const Json& e) {
  static const std::string kNone;
  const Json& t = json::get(e, "text");
  return t.is_string() ? t.get_ref<const std::string&>() : kNone;
}

}  // namespace

std::string same_text_key(std::string_view text) {
  std::string key = text::join(text::split_ws(text), " ");
  static constexpr std::array<std::string_view, 9> kEnds = {".", ",", ";", ":", "!", "?",
                                                            "\u2026", "\u3002", " "};
  // Repeats until a pass cuts nothing, since one mark can hide another: "done.," loses the comma
  // in the first pass and the full stop only in the second. A text of such marks alone gives an
  // empty key.
  for (bool cut = true; cut;) {
    cut = false;
    for (const std::string_view end : kEnds) {
      if (key.size() >= end.size() && key.compare(key.size() - end.size(), end.size(), end) == 0) {
        key.resize(key.size() - end.size());
        cut = true;
      }
    }
  }
  return key;
}

uint64_t text_key_hash(std::string_view key) { return digest::fnv1a64(key); }

EntryWords words_of_text(std::string_view text) {
  EntryWords out;
  for (const std::string& w : scoring::_tokens(text)) out.words.push_back(digest::fnv1a64(w));
  std::sort(out.words.begin(), out.words.end());
  out.words.erase(std::unique(out.words.begin(), out.words.end()), out.words.end());
  out.text_key = text_key_hash(same_text_key(text::strip(text)));
  return out;
}

// Needs both vectors sorted and free of duplicates, as words_of_text leaves them. {1,2,3} and
// {2,3,4} share 2 of 4 distinct hashes, which gives 0.5.
double word_overlap(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
  if (a.empty() || b.empty()) return 0.0;
  size_t both = 0;
  for (size_t x = 0, y = 0; x < a.size() && y < b.size();) {
    if (a[x] == b[y]) {
      ++both, ++x, ++y;
    } else if (a[x] < b[y]) {
      ++x;
    } else {
      ++y;
    }
  }
  return static_cast<double>(both) / static_cast<double>(a.size() + b.size() - both);
}

std::vector<std::shared_ptr<const EntryWords>> EntryWordsCache::of(const fact_vault::EntryList& entries) {
  std::vector<std::shared_ptr<const EntryWords>> out(entries.size());
  std::vector<size_t> missing;
  const auto look_up = [&] {
    missing.clear();
    const std::lock_guard lock(mu_);
    for (size_t i = 0; i < entries.size(); ++i) {
      if (out[i]) continue;
      const auto it = known_.find(entries[i].get());
      // The key is a bare address, which a new entry may reuse once the old one is freed; the
      // expired check keeps it from getting the old entry's words.
      if (it != known_.end() && !it->second.entry.expired()) {
        out[i] = it->second.words;
      } else {
        missing.push_back(i);
      }
    }
  };
  look_up();
  if (missing.empty()) return out;
  // One thread works out the words missing at a time: one that waited finds most of its own
  // worked out by the one before.
  const std::lock_guard building(build_mu_);
  look_up();
  std::vector<std::shared_ptr<const EntryWords>> made;
  made.reserve(missing.size());
  for (const size_t i : missing) made.push_back(std::make_shared<const EntryWords>(words_of_text(text_field(*entries[i]))));
  const std::lock_guard lock(mu_);
  for (size_t k = 0; k < missing.size(); ++k) {
    const size_t i = missing[k];
    out[i] = made[k];
    known_[entries[i].get()] = Known{entries[i], made[k]};
  }
  if (known_.size() > sweep_at_) sweep();
  return out;
}

size_t EntryWordsCache::size() const {
  const std::lock_guard lock(mu_);
  return known_.size();
}

void EntryWordsCache::sweep() {
  std::erase_if(known_, [](const auto& item) { return item.second.entry.expired(); });
  // Doubling the survivors spaces the sweeps out: with 5000 left, the next comes past 10000.
  sweep_at_ = std::max<size_t>(4096, 2 * known_.size());
}

}  // namespace talvoreen::daemon
