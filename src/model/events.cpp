#include "model/events.h"

#include "store/store.h"

namespace pelkar {

const ModelEvents* modelEvents(const Tx& tx) {
  return tx.context().find<ModelEvents>();
}

void announce(Tx& tx, const Obj& o, std::string_view event, const std::vector<Change>& changes) {
  if (const ModelEvents* ev = modelEvents(tx)) ev->objectChanged(tx, o, event, changes);
}

}  // namespace pelkar
