/*
 * Hands out the one Hooks object, built at the first call.
 */
#include "model/hooks.h"

namespace pelkar {

Hooks& hooks() {
  static Hooks h;
  return h;
}

}  // namespace pelkar
