#pragma once
// The console's remote-support routes: joining a helper by its code, the one-click start
// through the agent, and the technician's window (status, pictures, input, end) and list.
// All are registered behind the console wrapper; the two starts further need one of the
// profiles "admin", "advop" or "incident".

#include <string>

#include "base/http/http.h"
#include "server/perm.h"

namespace pelkar {

class App;
class Tx;

// The name the user at the device reads before consenting: the technician's own
// organisation, else the provider's company name ("Pelkar" when unset). Inside the caller's
// transaction.
std::string techOrgName(const Tx& tx, const Perm& p);

void hRcConnect(App& app, ResponseWriter& w, Request& r, const Perm& p);
void hRcRequest(App& app, ResponseWriter& w, Request& r, const Perm& p);
void hRcStatus(App& app, ResponseWriter& w, Request& r, const Perm& p);
// multipart/x-mixed-replace, one part per new picture; ends with the session or the viewer.
void hRcStream(App& app, ResponseWriter& w, Request& r, const Perm& p);
void hRcFrame(App& app, ResponseWriter& w, Request& r, const Perm& p);
void hRcInput(App& app, ResponseWriter& w, Request& r, const Perm& p);
void hRcEnd(App& app, ResponseWriter& w, Request& r, const Perm& p);
void hRcSessions(App& app, ResponseWriter& w, Request& r, const Perm& p);

}  // namespace pelkar
