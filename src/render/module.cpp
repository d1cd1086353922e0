/*
 * Registers the builders of the Markdown patterns and the code page as this module's tables, in
 * one static Module.
 */
#include "render/module.h"

#include "render/tables.h"

namespace pelkar {
namespace {

Module make() {
  Module m;
  m.name = "render";
  m.tables = {
      {9, "mdOL, mdUL, mdPara, mdTblHr, sigLine", buildMarkdownPatterns},
      {37, "cp1252", [] { cp1252(); }},
  };
  return m;
}

}  // namespace

const Module& renderModule() {
  static const Module m = make();
  return m;
}

}  // namespace pelkar
