#pragma once
// The policy notes' routes: the console's list, save and PDF, and the organisation portal's
// list and PDF of the caller's own customer.

#include "base/http/http.h"

namespace pelkar {

class App;
class Routes;
struct Perm;

// GET /api/policynotes?org=: every topic with its defaults; with evidence only for an
// organisation the caller sees, else the general list (never an error).
void hPolicyNotes(App& app, ResponseWriter& w, Request& r, const Perm& p);
// PUT /api/policynotes/{key}: an administrator replaces or ({"reset":true}) restores a
// topic's texts for all customers.
void hPolicyNoteSave(App& app, ResponseWriter& w, Request& r, const Perm& p);
// GET /api/policynotes/pdf?org=&key=.
void hPolicyNotesPDF(App& app, ResponseWriter& w, Request& r, const Perm& p);
// GET /api/portal/org/policynotes and /api/portal/org/policynotes.pdf?key=.
void hOrgPolicyNotes(App& app, ResponseWriter& w, Request& r, const Perm& p);
void hOrgPolicyNotesPDF(App& app, ResponseWriter& w, Request& r, const Perm& p);

void policyNoteRoutes(Routes& r);

}  // namespace pelkar
