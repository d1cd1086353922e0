/*
 * Runs each module's table steps once, in step order, and compiles fixed patterns, turning one
 * that does not parse into an Error.
 */
#include "base/tables.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/error.h"

namespace pelkar {

void initTables(Modules modules) {
  // Only the first thread runs this, before any other exists.
  static bool built = false;
  if (built) return;
  for (const TableStep* step : inOrder(modules, &Module::tables)) step->build();
  // Set last, so a step that throws leaves the flag false.
  built = true;
}

std::unique_ptr<const re2::RE2> mustCompile(std::string_view pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) throw Error(fmt::format("regexp: Compile(`{}`): {}", pattern, re->error()));
  return re;
}

}  // namespace pelkar
