#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "app/dispatch.h"
#include "app/modules.h"
#include "base/tables.h"
#include "platform/executable.h"
#include "platform/heap_pages.h"

int main(int argc, char** argv) {
  // Before anything else: it may start the process anew.
  pelkar::startWithHugePages();
  // A handed-out copy of the program carries its role behind its last byte; it decides before
  // anything else what this process is.
  const pelkar::OverlayConfig config = pelkar::readOverlay();
  const pelkar::Modules modules = pelkar::programModules();
  // Every role reads the fixed tables without locks, so they are complete before any runs; a
  // faulty table is a programming error that stops the process here.
  try {
    pelkar::initTables(modules);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return pelkar::dispatch(modules, std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc),
                          config);
}
