#pragma once
// The service provider's policy notes: its written commitments on twelve security topics.
// Each topic says what lies with the customer, what the provider keeps to and how it is set
// up in Microsoft 365 and Intune, names the compliance checks and baseline settings it covers
// and may compute current evidence at one customer (msp/audit/evidence.h).
//
// A fixed table, built on first use and only read afterwards, from any thread, without a lock.

#include <string>
#include <vector>

#include "msp/audit/evidence.h"

namespace pelkar {

struct policyNote {
  std::string Key;  // unique, lower-case ASCII; used in URLs and in the override setting
  std::string Title;
  std::string ISO;                  // the norm references, printed as "Bezug"
  std::vector<std::string> Checks;  // compliance check ids the topic covers
  std::vector<std::string> BL;      // baseline variant ids whose state is evidence
  std::string Customer;             // one paragraph: what the customer does
  std::vector<std::string> MSP;     // the provider's commitments, one bullet each
  std::vector<std::string> Tech;    // the technical measures, one bullet each
  EvidenceFn evidence = nullptr;
};

// The twelve topics in their fixed order, which every listing follows.
const std::vector<policyNote>& policyNotes();
// The topic with that key; null for none.
const policyNote* findPolicyNote(std::string_view key);

// Hands the topics to the compliance evaluation, which names the first topic covering each
// check beside its result. The module's attach step calls it; every call sets the same rows.
void fillPolicyNoteSlot();

}  // namespace pelkar
