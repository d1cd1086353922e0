#pragma once
// What the work-item rules announce to the subsystems above them. The rules cannot call
// those subsystems (they sit above this folder), so each subsystem adds listeners to the
// events of its server's store when the App starts (Module::listen); any number may listen to
// one event, and they are called in the order they were added.
//
// The events live in the store's attached context (Store::context), made by the App that
// holds the store. A store without it (the model's own tests, offline commands) announces
// nothing, and there, as the application's service levels do not exist either, the
// criterion field "@slo" matches nothing.
//
// Every listener is called inside the caller's write transaction with that transaction; it
// must not open a transaction of its own (the store's lock is not re-entrant). A listener
// that throws fails the rule that announced the event, and with it the transaction.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/obj.h"

namespace pelkar {

class Tx;

template <typename... Args>
class Listeners {
 public:
  using Fn = std::function<void(Args...)>;
  void add(Fn fn) { fns_.push_back(std::move(fn)); }
  void operator()(Args... args) const {
    for (const Fn& fn : fns_) fn(args...);
  }
  bool empty() const { return fns_.empty(); }

 private:
  std::vector<Fn> fns_;
};

struct ModelEvents {
  // Once per object event ("created", "updated", "commented") with the changes of the event
  // (empty for "created").
  Listeners<Tx&, const Obj&, std::string_view, const std::vector<Change>&> objectChanged;
  // Each time an incident reaches "Closed".
  Listeners<Tx&, const Obj&> incidentClosed;
  // After every accepted status change, with the new status.
  Listeners<Tx&, const Obj&, std::string_view> statusChanged;
  // After the purge of deleted objects removed objects for good, with their ids. Files a
  // subsystem keeps under such an id go in an AfterCommit of the transaction.
  Listeners<Tx&, const std::vector<std::string>&> objectsPurged;
};

// The events of the store the transaction belongs to; null where no App holds it.
const ModelEvents* modelEvents(const Tx& tx);

// Announces an object event to every listener of `tx`'s store, if any.
void announce(Tx& tx, const Obj& o, std::string_view event, const std::vector<Change>& changes);

}  // namespace pelkar
