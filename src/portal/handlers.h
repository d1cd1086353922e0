#pragma once
// The handlers of the self-service portal's routes (module.cpp registers them behind the
// session wrapper alone). Each reads or writes the store in one transaction of its own and
// answers JSON; a refusal is thrown as ApiError and answered {"error": message}.

#include "base/http/http.h"

namespace pelkar {

class App;
struct Perm;

// GET /api/portal/home: the caller, the company name, the announcements meant for the caller,
// the published catalogue and how many activities wait for the caller (home.cpp).
void hPortalHome(App& app, ResponseWriter& w, Request& r, const Perm& p);
// GET /api/portal/offering/{id}: one published request offering with its prompts as stored
// and every selection list; 404 "Angebot nicht gefunden" otherwise (home.cpp).
void hPortalOffering(App& app, ResponseWriter& w, Request& r, const Perm& p);

// POST /api/portal/submit: a new work item from the answers to an offering's prompts
// (submit.cpp).
void hPortalSubmit(App& app, ResponseWriter& w, Request& r, const Perm& p);

// The caller's own requests, one of them with its public log, a comment on one and its
// withdrawal (requests.cpp).
void hPortalRequests(App& app, ResponseWriter& w, Request& r, const Perm& p);
void hPortalRequest(App& app, ResponseWriter& w, Request& r, const Perm& p);
void hPortalComment(App& app, ResponseWriter& w, Request& r, const Perm& p);
void hPortalCancel(App& app, ResponseWriter& w, Request& r, const Perm& p);

// The approvals and tasks waiting for the caller, the decision on one of them, and the
// published help articles for end users (activities.cpp).
void hPortalActivities(App& app, ResponseWriter& w, Request& r, const Perm& p);
void hPortalActivityAction(App& app, ResponseWriter& w, Request& r, const Perm& p);
void hPortalArticles(App& app, ResponseWriter& w, Request& r, const Perm& p);

}  // namespace pelkar
