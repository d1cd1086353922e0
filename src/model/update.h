#pragma once
// Changing the properties and relations of an existing object with the business rules of
// work items. Status changes go through setStatus (model/status.h) instead. Runs inside
// the caller's write transaction and opens none.

#include <vector>

#include "model/actors.h"
#include "store/obj.h"

namespace pelkar {

class Tx;

// Writes `props` and `rels` (only what is to change, taken as given: callers clean outside
// input with sanitizeProps first; an empty relation list removes the relation) and
// returns the changes made, empty when nothing differs (then nothing at all is written).
// Incidents and problems get their priority from the matrix, an incident whose priority
// changes a new target resolution time; work items follow their derived customer; a new
// assignee is noted in the log. Throws, before any change, the errors of checkRels,
// "Geschlossene Arbeitsaufgaben können nicht mehr bearbeitet werden" for a closed work
// item, and "Pflichtfeld fehlt: <Label>".
std::vector<Change> updateObject(Tx& tx, const Obj& o, const Props& props, const Rels& rels,
                                 const Actor& actor);

}  // namespace pelkar
