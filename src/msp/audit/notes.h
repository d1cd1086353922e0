#pragma once
// The policy notes as the console, the organisation portal and the documents show them: the
// table's texts merged with the administrators' replacements (the setting "policyNotes"),
// the placeholders filled, the evidence at one customer, and the PDF of one topic or all.
//
// notesJSON, noteTexts and noteEvidence read inside the caller's transaction;
// policyNotesPDF opens its own read transaction, so it is called outside any.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "msp/audit/evidence.h"
#include "msp/policy_notes.h"

namespace pelkar {

class App;
class JsonWriter;
class Tx;
struct Obj;

// Start-up step: variant id → its title and platform, "Bildschirmsperre (Windows)", for every
// variant of the baseline catalogue.
void buildBlVariantTitle();
const std::map<std::string, std::string, std::less<>>& blVariantTitle();

// One point per line: each line trimmed, its leading run of "•", "-" and "*" removed and
// trimmed again; empty lines dropped.
std::vector<std::string> splitLines(std::string_view text);

struct NoteTexts {
  std::string Customer;
  std::vector<std::string> MSP;
  std::vector<std::string> Tech;
  bool Custom = false;  // an administrator's replacement exists for the topic
};
// The topic's texts with the replacement applied (an empty field keeps the default) and
// "{{Kunde}}" / "{{Dienstleister}}" filled with `customer` and the company in one pass.
NoteTexts noteTexts(const Tx& tx, const policyNote& n, std::string_view customer);

// The topic's evidence at the organisation: its evidence function's lines, then, with a
// connected tenant, one line per baseline variant of the topic.
std::vector<evLine> noteEvidence(const Tx& tx, const policyNote& n, const Obj& org);

// {"notes": [row …]}: every topic in table order; "default" when `withDefaults`, "evidence"
// when `org` is given.
void notesJSON(JsonWriter& w, const Tx& tx, const Obj* org, bool withDefaults);

// The setting "companyName" when it is a non-empty text, else "Pelkar".
std::string companyName(const Tx& tx);

struct NotesPDF {
  std::string bytes;
  std::string name;   // without date and extension
  std::string error;  // "Thema nicht gefunden" or "Kunde nicht gefunden"; then nothing else
};
// One topic (`key`) or all (empty key), for the customer `orgID` or none (empty).
NotesPDF policyNotesPDF(App& app, std::string_view orgID, std::string_view key,
                        std::string_view author);

}  // namespace pelkar
