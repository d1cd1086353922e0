#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "app/dispatch.h"
#include "model/tables.h"
#include "render/tables.h"

int main(int argc, char** argv) {
  // Every role reads the fixed tables without locks, so they are complete before any runs; a
  // faulty table is a programming error that stops the process here.
  try {
    pelkar::registerTableBuilder(pelkar::TableStep::kMarkdown, pelkar::buildMarkdownPatterns);
    pelkar::registerTableBuilder(pelkar::TableStep::kCp1252, [] { pelkar::cp1252(); });
    pelkar::initTables();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return pelkar::dispatch(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}
