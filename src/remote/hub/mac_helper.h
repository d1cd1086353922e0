#pragma once
// The main server's macOS side of its remote support: the helper app download for Macs and
// the install script for managed Macs.

#include <string>

namespace pelkar {

class App;
class Request;
class ResponseWriter;
struct Perm;
class macFatCache;

// The helper app archive for the address through which the client reached the server;
// 404 with the reason when the macOS program is missing beside the server.
void serveMacHelper(App& app, ResponseWriter& w, Request& r);
// GET "/api/rc/mac/script": the install script, for "admin" and "advop".
void hRcMacScript(App& app, ResponseWriter& w, Request& r, const Perm& p);

// The same over a cache of the caller's choosing.
void serveMacHelperFrom(macFatCache& fat, ResponseWriter& w, Request& r);
void macScriptFrom(App& app, macFatCache& fat, ResponseWriter& w, Request& r, const Perm& p);

// The script for `server`, which checks the downloaded program against `exeSHA256`.
std::string macInstallScript(const std::string& server, const std::string& exeSHA256);

}  // namespace pelkar
