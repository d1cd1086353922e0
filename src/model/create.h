#pragma once
// Creation of objects of every class with their business rules: template, relation
// checks, numbering and "CAS" ticket numbers, class defaults with priority and target
// resolution time, the derived customer, required fields, history and log, the
// template's activities, "created" workflows, the activity sequence and notifications.
// Runs inside the caller's write transaction and opens none.

#include <cstdint>
#include <string>
#include <string_view>

#include "model/actors.h"
#include "store/obj.h"

namespace pelkar {

class Tx;

struct CreateOpts {
  std::string Template;      // id of a "Template" object to apply; empty for none
  bool NoWorkflows = false;  // true: no "created" workflows for this object
  std::string ID;            // the new object's id, drawn by the caller; empty: a new one
};

// Creates an object of class `cls` from `props` and `rels`, taken as given (callers clean
// outside input with sanitizeProps first); an empty relation list removes a relation the
// template set. Throws "unbekannte Klasse", "Vorlage nicht gefunden", "Vorlage passt nicht
// zur Klasse", and the errors of checkRels, validateRequired and of the template's
// activities, unchanged. A throw after the object was added (a failing activity) leaves it
// and the earlier activities in the transaction: the caller's Write undoes them by letting
// the exception through.
Obj* createObject(Tx& tx, std::string_view cls, const Props& props, const Rels& rels,
                  const Actor& actor, const CreateOpts& opts = {});

// The customer of a work item: its affected user's, else its parent work item's (even when
// empty), else the first affected item's that has one, else its own "org".
std::string derivedOrg(const Tx& tx, const Obj& o);

// "CAS-" + the number with at least five digits + "-" + letter, digit, letter, digit,
// letter, digit, drawn from the secure random source (letters without I and O).
std::string casTicketNo(int64_t num);

// Copies every property into the object (null included); a non-empty relation list
// replaces the relation, an empty one removes it.
void apply(Obj& o, const Props& props, const Rels& rels);

}  // namespace pelkar
