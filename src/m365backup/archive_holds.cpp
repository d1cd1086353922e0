// Placeholder until holds, extension, private marking and deletion are built.
#include "m365backup/api.h"
#include "m365backup/archive_api.h"

namespace pelkar {

namespace {
void notYet(mbArcCall& c) { mbJSONError(c.w, 501, "noch nicht verfügbar"); }
}  // namespace

void arcHold(mbArcCall& c) { notYet(c); }
void arcExtend(mbArcCall& c) { notYet(c); }
void arcPrivate(mbArcCall& c) { notYet(c); }
void arcDelete(mbArcCall& c) { notYet(c); }
void arcDeletions(mbArcCall& c) { notYet(c); }

}  // namespace pelkar
