#pragma once
// The two trails of every object and the names shown for it. The history records what
// changed, when and by whom; the log holds the readable notes of a work item (comments,
// status notes, time entries, mail notes, the assignment line).
//
// addHist and addLog change the object in place: pass an object that is writable in the
// current write transaction (from Tx::Mut or Tx::Add). The naming helpers only read. None
// of them fails or opens a transaction.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/actors.h"
#include "store/obj.h"

namespace pelkar {

class Tx;

// How many history entries an object keeps; older ones are dropped.
inline constexpr size_t kMaxHistory = 500;

// Appends a history entry by the actor's name (the id is not kept), at the transaction's
// time. An empty `what` with no changes writes nothing.
void addHist(const Tx& tx, Obj& o, const Actor& actor, std::string_view what,
             std::vector<Change> changes);
// Appends a log entry with a new id, at the transaction's time, the actor's name and id. The
// text is stored as given; the kind is free text ("status", "assign", "analyst", "enduser",
// "mail", "system").
void addLog(const Tx& tx, Obj& o, const Actor& actor, std::string_view kind, std::string_view text,
            bool priv, int64_t minutes);

// The display number: a non-empty "ticketNo", else the class prefix and the number
// ("IR12"), else empty.
std::string displayID(const Obj& o);
// "IR7 - Drucker" for numbered objects, the title alone for knowledge articles, else
// "displayName" or "title"; empty for no object.
std::string displayName(const Obj* o);
// displayName of the object with that id, deleted or not; empty for an unknown id.
std::string nameOf(const Tx& tx, std::string_view id);

}  // namespace pelkar
