#include "compliance/module.h"

#include "compliance/frameworks.h"

namespace pelkar {
namespace {

Module make() {
  Module m;
  m.name = "compliance";
  // "cism365" comes with the security baseline, which completes the list before the TOM step
  // does; until the baseline has a module of its own its framework is appended here.
  m.tables = {
      {6, "frameworks", buildFrameworks},
      {102, "the framework cism365", appendCISM365Framework},
      {103, "the framework tom", appendTOMFramework},
  };
  return m;
}

}  // namespace

const Module& complianceModule() {
  static const Module m = make();
  return m;
}

}  // namespace pelkar
