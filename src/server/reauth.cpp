/*
 * Writes the complete 401 answer itself, so a caller that gets true must write nothing more.
 */
#include "server/reauth.h"

namespace pelkar {

bool needReauth(ResponseWriter& w, const Perm& p, const Time& now) {
  if (!p.Confirmed.isZero() && since(p.Confirmed, now) < kReauthWindow) return false;
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.writeHeader(401);
  w.write(kReauthBody);
  return true;
}

}  // namespace pelkar
