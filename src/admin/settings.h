#pragma once
// Settings administration over HTTP: the keys of server/settings.h as the administrator reads
// and changes them. The two stored secrets ("smtpPass", "m365ClientSecret") are write-only:
// every answer shows "********" for a stored value.
//
//   GET /api/settings   admin  every key of settingKeys, null when missing
//   PUT /api/settings   admin  changes the given keys, all or none; answers as GET
//
// Handlers are safe from any number of request threads; a save is one write transaction.

#include "base/http/http.h"
#include "server/perm.h"

namespace pelkar {

class App;
class Routes;

void hSettings(App& app, ResponseWriter& w, Request& r, const Perm& p);
void hSaveSettings(App& app, ResponseWriter& w, Request& r, const Perm& p);

void addSettingsRoutes(Routes& r);

}  // namespace pelkar
