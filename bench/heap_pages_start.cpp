// Every bench runs with its heap as the program runs with it: before main, so that a new start
// of the process comes before any work.
#include "platform/heap_pages.h"

namespace {

[[gnu::constructor]] void startAsTheProgram() {
  pelkar::startWithHugePages();
}

}  // namespace
