/*
 * Holds the framework list and a name index over it, both filled through append so that they
 * cannot drift apart. buildFrameworks starts from empty tables and therefore has to run before the
 * two extension steps, whose rows it would otherwise remove. Readers get references to the tables
 * themselves, not copies.
 */
#include "compliance/frameworks.h"

#include "base/json.h"

namespace pelkar {
namespace {

std::vector<Framework> gFrameworks;
std::map<std::string, std::string, std::less<>> gNames;

void append(Framework f) {
  // The name has to be recorded first: the next line moves the strings out of f. Appending an id
  // twice would give two list rows but only one name, the later one.
  gNames[f.ID] = f.Name;
  gFrameworks.push_back(std::move(f));
}

}  // namespace

void to_json(Json& j, const Framework& f) {
  j = Json{{"ID", f.ID}, {"Name", f.Name}, {"Note", f.Note}};
}

const std::vector<Framework>& frameworks() {
  return gFrameworks;
}

const std::map<std::string, std::string, std::less<>>& frameworkName() {
  return gNames;
}

std::string frameworkNameOf(std::string_view id) {
  const auto& names = frameworkName();
  const auto it = names.find(id);
  return it == names.end() ? std::string() : it->second;
}

void buildFrameworks() {
  // Both tables are cleared together, so a rebuild neither doubles rows nor leaves names without a
  // framework.
  gFrameworks.clear();
  gNames.clear();
  for (Framework f : std::vector<Framework>{
           {"iso27001", "ISO/IEC 27001:2022", "Annex-A-Controls"},
           {"nis2", "NIS2", "Art. 21 Abs. 2 (Risikomanagementmaßnahmen)"},
           {"grundschutz", "BSI IT-Grundschutz", "Bausteine"},
           {"cis", "CIS Controls v8", "Safeguards (IG1–IG3)"},
           {"nist", "NIST CSF 2.0", "Funktionen"},
           {"dsgvo", "DSGVO", "Artikel"},
       }) {
    append(std::move(f));
  }
}

void appendCISM365Framework() {
  append({"cism365", "CIS Microsoft 365 v6", "Foundations Benchmark v6.0.1 (L1/L2)"});
}

void appendTOMFramework() {
  append({"tom", "DSGVO – TOMs (Art. 32)", "Technisch-organisatorische Maßnahmen"});
}

}  // namespace pelkar
