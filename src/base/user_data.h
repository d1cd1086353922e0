#pragma once
// Objects that a higher layer attaches to an object of a lower one, at most one per type: the
// store carries the model's event listeners without naming them, the App carries each
// module's own state without naming the module.
//
// Threads: attach everything while the owner is being set up, before other threads see it;
// afterwards the set is only read, from any thread, without a lock. What an attached object
// does with its own data is its own business.

#include <memory>
#include <typeindex>
#include <utility>
#include <vector>

#include "base/error.h"

namespace pelkar {

class UserData {
 public:
  // Makes the T of this set; a second T is a programming error (Error).
  template <typename T, typename... Args>
  T& emplace(Args&&... args) {
    if (find<T>()) throw Error("Zusatzdaten doppelt angelegt");
    auto item = std::make_shared<T>(std::forward<Args>(args)...);
    T& ref = *item;
    items_.emplace_back(std::type_index(typeid(T)), std::move(item));
    return ref;
  }

  // The T of this set, or null when none was attached.
  template <typename T>
  T* find() const {
    for (const auto& [type, item] : items_) {
      if (type == std::type_index(typeid(T))) return static_cast<T*>(item.get());
    }
    return nullptr;
  }

  // Drops everything, last attached first (later ones may refer to earlier ones).
  void clear() {
    while (!items_.empty()) items_.pop_back();
  }
  ~UserData() { clear(); }

 private:
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> items_;
};

}  // namespace pelkar
