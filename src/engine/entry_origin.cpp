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

}  // namespace

fact_vault::EntryListPtr with_origin(const EntryList& sources, const std::string& scope,
                                     const std::string& dir) {
  auto* origin = new Origin{Json(scope), Json(dir), {}};
  // Taken over at once: the constructor deletes it when it cannot allocate.
  const std::shared_ptr<const Origin> owner(origin, OriginDeleter{origin});
  for (const EntryPtr& e : sources) {
    if (origin->held.empty() || !same_owner(origin->held.back(), e)) origin->held.push_back(e);
  }
  origin->held.shrink_to_fit();
  auto list = std::make_shared<EntryList>();
  list->reserve(sources.size());
  for (const EntryPtr& e : sources) list->push_back(e ? EntryPtr(owner, e.get()) : nullptr);
  return list;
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
