#pragma once
// The service provider's policy notes: its written commitments on twelve security topics, each
// naming the compliance checks whose implementation it describes.
//
// A fixed table, built on first use and only read afterwards, from any thread, without a lock.

#include <string>
#include <vector>

namespace pelkar {

struct policyNote {
  std::string Key;  // unique, lower-case ASCII
  std::string Title;
  std::vector<std::string> Checks;  // compliance check ids the topic covers
};

// The twelve topics in their fixed order, which every listing follows.
const std::vector<policyNote>& policyNotes();

// Hands the topics to the compliance evaluation, which names the first topic covering each
// check beside its result. The module's attach step calls it; every call sets the same rows.
void fillPolicyNoteSlot();

}  // namespace pelkar
