/*
 * Checks a comment or time entry, logs it, updates the totals and dates that depend on it, and
 * announces it last, after any status change.
 */
#include "model/comments.h"

#include "base/error.h"
#include "base/text.h"
#include "model/events.h"
#include "model/history.h"
#include "model/status.h"
#include "store/store.h"

namespace pelkar {

void addComment(Tx& tx, const Obj& obj, const Actor& actor, std::string_view rawText, bool priv,
                int64_t minutes, bool endUser) {
  const std::string text(trimSpace(rawText));
  if (text.empty() && minutes == 0) throw Error("Kommentar ist leer");
  if (minutes < 0 || minutes > kMaxEntryMinutes) {
    throw Error("Arbeitszeit muss zwischen 0 und 1440 Minuten liegen");
  }
  // This follows the range check, so 2000 minutes from an end user still throw.
  if (endUser) {
    minutes = 0;
    priv = false;
  }
  const Time now = tx.now();
  Obj* o = tx.Mut(&obj);
  const std::string entry = text.empty() ? "Arbeitszeit erfasst" : text;
  addLog(tx, *o, actor, endUser ? "enduser" : "analyst", entry, priv, minutes);
  // With 45 minutes booked, an entry of 30 gives 75.
  if (minutes > 0) o->P["timeWorked"] = o->I("timeWorked") + minutes;
  // Later comments find the date set and leave it alone.
  if (o->Class == "Incident" && !endUser && !priv && o->S("firstResponseDate").empty()) {
    o->SetT("firstResponseDate", now);
  }
  if (endUser && o->Class == "Incident" && o->S("status") == "WaitCustomer") {
    setStatus(tx, *o, "InProgress", actor);
  }
  o->Modified = now;
  announce(tx, *o, "commented", {Change{"comment", Json(), entry}});
}

}  // namespace pelkar
