#include "compliance/frameworks.h"

namespace pelkar {
namespace {

std::vector<Framework> gFrameworks;

}  // namespace

const std::vector<Framework>& frameworks() {
  return gFrameworks;
}

void buildFrameworks() {
  gFrameworks = {
      {"iso27001", "ISO/IEC 27001:2022", "Annex-A-Controls"},
      {"nis2", "NIS2", "Art. 21 Abs. 2 (Risikomanagementmaßnahmen)"},
      {"grundschutz", "BSI IT-Grundschutz", "Bausteine"},
      {"cis", "CIS Controls v8", "Safeguards (IG1–IG3)"},
      {"nist", "NIST CSF 2.0", "Funktionen"},
      {"dsgvo", "DSGVO", "Artikel"},
  };
}

void appendCISM365Framework() {
  gFrameworks.push_back(
      {"cism365", "CIS Microsoft 365 v6", "Foundations Benchmark v6.0.1 (L1/L2)"});
}

void appendTOMFramework() {
  gFrameworks.push_back({"tom", "DSGVO – TOMs (Art. 32)", "Technisch-organisatorische Maßnahmen"});
}

}  // namespace pelkar
