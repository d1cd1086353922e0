#pragma once
// The store's set of deleted objects: each class's deleted objects by id, so that what asks
// only for deleted objects (their pages, the purge) visits them and none of the live ones. The
// ids are the document's own map keys and the objects its own: both must stay in place while
// entered (the document's node-based map keeps them). Not thread-safe; the store's lock guards
// it.

#include <functional>
#include <map>
#include <string_view>
#include <unordered_map>

#include "store/document.h"
#include "store/obj.h"

namespace pelkar {

class DeletedIndex {
 public:
  // Enters the object under its map key `key` when it is deleted; an object entered already
  // stays as it is.
  void add(std::string_view key, Obj* o);
  // Takes the object out, if it is entered.
  void drop(const Obj* o);
  // Enters or takes out the object as its Deleted flag now says: costs one hash lookup when
  // nothing is to be done. `keyOf` gives its map key, asked only when it enters.
  template <typename KeyOf>
  void refresh(Obj* o, KeyOf&& keyOf) {
    const auto h = held_.find(o);
    if ((h != held_.end()) == o->Deleted) return;
    if (h != held_.end())
      erase(h);
    else
      add(keyOf(), o);
  }
  // The entered objects of the classes `ofClass` accepts (every class when it is empty) whose
  // key comes after `after` in byte order, by key, until `each` answers false. Costs the
  // classes with deleted objects, a logarithm for each, and the objects visited.
  void eachAfter(std::string_view after, const std::function<bool(std::string_view cls)>& ofClass,
                 const std::function<bool(const Obj&)>& each) const;

 private:
  using Ids = std::map<std::string_view, Obj*>;
  using Classes = TextMap<Ids>;
  // Where each entered object is, so that it leaves without a search and by the class it
  // entered with.
  struct Held {
    Classes::iterator cls;
    Ids::iterator at;
  };
  using HeldMap = std::unordered_map<const Obj*, Held>;
  void erase(HeldMap::iterator h);

  Classes byClass_;  // no class without deleted objects
  HeldMap held_;
};

}  // namespace pelkar
