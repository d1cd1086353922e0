#include "store/deleted_index.h"

#include <algorithm>
#include <string>
#include <vector>

namespace pelkar {

void DeletedIndex::add(std::string_view key, Obj* o) {
  if (!o->Deleted || held_.contains(o)) return;
  auto cls = byClass_.find(o->Class);
  if (cls == byClass_.end()) cls = byClass_.emplace(o->Class, Ids{}).first;
  // An opening enters the objects in key order; the hint serves that case.
  const auto at = cls->second.emplace_hint(cls->second.end(), key, o);
  held_.emplace(o, Held{cls, at});
}

void DeletedIndex::drop(const Obj* o) {
  if (auto h = held_.find(o); h != held_.end()) erase(h);
}

void DeletedIndex::erase(HeldMap::iterator h) {
  const Held where = h->second;
  held_.erase(h);
  where.cls->second.erase(where.at);
  if (where.cls->second.empty()) byClass_.erase(where.cls);
}

void DeletedIndex::eachAfter(std::string_view after,
                             const std::function<bool(std::string_view cls)>& ofClass,
                             const std::function<bool(const Obj&)>& each) const {
  // One cursor per class, merged through a heap whose top is the smallest key of all; keys are
  // the document's, so no two classes share one.
  struct Cursor {
    Ids::const_iterator at, end;
  };
  std::vector<Cursor> cursors;
  for (const auto& [cls, ids] : byClass_) {
    if (ofClass && !ofClass(cls)) continue;
    if (auto from = ids.upper_bound(after); from != ids.end()) cursors.push_back({from, ids.end()});
  }
  const auto later = [](const Cursor& a, const Cursor& b) { return a.at->first > b.at->first; };
  std::make_heap(cursors.begin(), cursors.end(), later);
  while (!cursors.empty()) {
    std::pop_heap(cursors.begin(), cursors.end(), later);
    Cursor& c = cursors.back();
    const Obj& o = *c.at->second;
    if (++c.at == c.end)
      cursors.pop_back();
    else
      std::push_heap(cursors.begin(), cursors.end(), later);
    if (!each(o)) return;
  }
}

}  // namespace pelkar
