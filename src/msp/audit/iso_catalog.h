#pragma once
// What proves each ISO/IEC 27001:2022 requirement inside a customer's audit package, and
// what the service provider contributes to it; beside it the mandatory documents the
// package overview checks one by one and the German labels of the coverage statuses.
//
// Evidence references are small texts: "D:" + audit-document key, "L:" + export-table kind,
// "C:" + framework, "N:" + policy-note key, "S:" + security-proof area, or one of "SA" (the
// whole security proof), "Q" (quarterly reports) and "AR" (the latest access review).
//
// All tables are built by one start-up step and only read afterwards, without a lock.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pelkar {

struct isoEv {
  std::vector<std::string> Ev;  // in the order the matrix shows them
  std::string MSP;              // may be empty
};

// Requirement id ("4" … "10", "A.5.1" … "A.8.34") to its evidence; exactly 100 entries.
const std::map<std::string, isoEv, std::less<>>& isoEvidence();
// The entry of that id; an empty one for an id outside the catalogue.
const isoEv& isoEvOf(std::string_view id);
// The requirement ids in register order.
const std::vector<std::string>& isoEvidenceOrder();

// Coverage status to its label; empty text for an unknown status.
std::string isoStatusDE(std::string_view status);
const std::map<std::string, std::string, std::less<>>& isoStatusLabels();

struct isoMandatoryRow {
  std::string Ref;
  std::string Title;
  std::string Ev;
};
// The 30 rows in printing order.
const std::vector<isoMandatoryRow>& isoMandatory();

// Start-up step: the tables above.
void buildIsoCatalog();

}  // namespace pelkar
