#include "engine/entry_origin.hpp"

#include <memory>
#include <utility>

namespace talvoreen::daemon {

namespace {

using fact_vault::EntryList;
using fact_vault::EntryPtr;

// What the entries of one loaded list share. Never changed after it is made.
struct Origin {
  Json scope;  // a text
  Json dir;    // a text
  EntryList held;  // one pointer per run of entries of one store block: keeps every entry alive
};

// Deletes the origin once the last pointer to any of its entries goes. It also lets a pointer find
// its origin (std::get_deleter), so the entries need no field and no lookup by address.
struct OriginDeleter {
  const Origin* origin;
  void operator()(const Origin* p) const noexcept { delete p; }
};

const Origin* origin_of(const EntryPtr& entry) {
  const OriginDeleter* d = std::get_deleter<OriginDeleter>(entry);
  return d != nullptr ? d->origin : nullptr;
}

bool same_owner(const EntryPtr& a, const EntryPtr& b) { return !a.owner_before(b) && !b.owner_before(a); }

const Json& field_of(const EntryPtr& entry, std::string_view key) {
  static const Json kNull;
  return entry ? json::get(*entry, key) : kNull;
}

// The owner of the entries `sources` names by `positions` (all of them when null).
std::shared_ptr<const Origin> origin_for(const EntryList& sources, const std::string& scope,
                                         const std::string& dir, const std::vector<size_t>* positions) {
  auto* origin = new Origin{Json(scope), Json(dir), {}};
  // Taken over at once: the constructor deletes it when it cannot allocate.
  std::shared_ptr<const Origin> owner(origin, OriginDeleter{origin});
  const auto hold = [&](const EntryPtr& e) {
    if (origin->held.empty() || !same_owner(origin->held.back(), e)) origin->held.push_back(e);
  };
  if (positions == nullptr) {
    for (const EntryPtr& e : sources) hold(e);
  } else {
    for (const size_t i : *positions) hold(sources[i]);
  }
  origin->held.shrink_to_fit();
  return owner;
}

EntryPtr held_by(const std::shared_ptr<const Origin>& owner, const EntryPtr& e) {
  return e ? EntryPtr(owner, e.get()) : nullptr;
}

}  // namespace

fact_vault::EntryListPtr with_origin(const EntryList& sources, const std::string& scope,
                                     const std::string& dir) {
  const auto owner = origin_for(sources, scope, dir, nullptr);
  auto list = std::make_shared<EntryList>();
  list->reserve(sources.size());
  for (const EntryPtr& e : sources) list->push_back(held_by(owner, e));
  return list;
}

OriginList::OriginList(std::string scope, std::string dir, size_t size_hint)
    : scope_(std::move(scope)), dir_(std::move(dir)) {
  list_.reserve(size_hint);
}

void OriginList::add(const EntryPtr& stored) {
  added_.push_back(list_.size());
  list_.push_back(stored);
}

fact_vault::EntryListPtr OriginList::finish() {
  if (!added_.empty()) {
    const auto owner = origin_for(list_, scope_, dir_, &added_);
    for (const size_t i : added_) list_[i] = held_by(owner, list_[i]);
  }
  return std::make_shared<const EntryList>(std::move(list_));
}

const Json& entry_dir(const EntryPtr& entry) {
  if (const Origin* o = origin_of(entry)) return o->dir;
  return field_of(entry, "_dir");
}

std::string_view entry_dir_text(const EntryPtr& entry) {
  const Json& d = entry_dir(entry);
  return d.is_string() ? std::string_view(d.get_ref<const std::string&>()) : std::string_view();
}

const Json& entry_scope(const EntryPtr& entry) {
  if (const Origin* o = origin_of(entry)) return o->scope;
  return field_of(entry, "_scope");
}

Json entry_with_origin(const EntryPtr& entry) {
  Json out = *entry;
  if (const Origin* o = origin_of(entry)) {
    out["_scope"] = o->scope;
    out["_dir"] = o->dir;
  }
  return out;
}

}  // namespace talvoreen::daemon
