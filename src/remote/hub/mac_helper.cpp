#include "remote/hub/mac_helper.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/log.h"
#include "base/shell.h"
#include "base/text.h"
#include "remote/hub/device_url.h"
#include "remote/macos/universal.h"
#include "server/app.h"
#include "server/json_io.h"
#include "server/objects_api.h"
#include "server/perm.h"

namespace pelkar {

std::string macInstallScript(const std::string& server, const std::string& exeSHA256) {
  const std::string app(kMacAppName);
  const std::string lines[] = {
      "#!/bin/bash",
      fmt::format("# {} – „{}“ auf verwalteten Macs installieren (Intune: Geräte › macOS › "
                  "Shellskripts, als Root ausführen)",
                  "Pelkar", app),
      "# Danach startet der Benutzer die App aus „Programme“ und nennt dem Support den "
      "angezeigten Code.",
      "# Beim ersten Start fragt macOS nach „Bildschirmaufnahme“ und „Bedienungshilfen“ – bitte "
      "erlauben.",
      "set -euo pipefail",
      "SERVER=" + shellQuote(server),
      // The script runs as root and takes the program from the network: only the program
      // this server holds is installed.
      "EXPECTED=" + shellQuote(exeSHA256),
      "TMP=\"$(mktemp -d)\"",
      "trap 'rm -rf \"$TMP\"' EXIT",
      "curl -fsSL \"$SERVER/download/helper?os=mac\" -o \"$TMP/app.zip\"",
      "/usr/bin/ditto -x -k \"$TMP/app.zip\" \"$TMP\"",
      fmt::format("GOT=\"$(shasum -a 256 \"$TMP/{0}.app/Contents/MacOS/{0}\" | cut -d ' ' -f 1)\"",
                  app),
      "if [ \"$GOT\" != \"$EXPECTED\" ]; then",
      "  echo \"Prüfsumme stimmt nicht – Installation abgebrochen\" >&2",
      "  exit 1",
      "fi",
      fmt::format("rm -rf \"/Applications/{}.app\"", app),
      fmt::format("/usr/bin/ditto \"$TMP/{0}.app\" \"/Applications/{0}.app\"", app),
      fmt::format("/usr/bin/xattr -dr com.apple.quarantine \"/Applications/{}.app\" 2>/dev/null "
                  "|| true",
                  app),
      fmt::format("chmod -R go-w \"/Applications/{}.app\"", app),
      fmt::format("echo \"Installiert: /Applications/{}.app (Server $SERVER)\"", app),
  };
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

void serveMacHelper(App&, ResponseWriter& w, Request& r) {
  serveMacHelperFrom(macUniversalCache(), w, r);
}

void hRcMacScript(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  macScriptFrom(app, macUniversalCache(), w, r, p);
}

void serveMacHelperFrom(macFatCache& fat, ResponseWriter& w, Request& r) {
  std::string zip;
  try {
    zip = macHelperZipFrom(fat.get(), requestServerURL(r));
  } catch (const Error& e) {
    logf("Fernwartung: Mac-Hilfe-Programm nicht verfügbar: {}", e.what());
    httpError(w, e.what(), 404);
    return;
  }
  std::string name(kMacAppName);
  for (char& c : name) {
    if (c == ' ') c = '-';
  }
  w.header().set("Content-Type", "application/zip");
  w.header().set("Content-Disposition", "attachment; filename=\"" + name + "-Mac.zip\"");
  w.write(zip);
}

void macScriptFrom(App& app, macFatCache& cache, ResponseWriter& w, Request& r, const Perm& p) {
  if (!p.Profiles.count("admin") && !p.Profiles.count("advop")) {
    jsonErr(w, 403, kForbidden);
    return;
  }
  std::string server(trimSpace(r.query("server")));
  while (!server.empty() && server.back() == '/') server.pop_back();
  if (server.empty()) server = requestServerURL(r);
  try {
    checkDeviceServerURL(server, app.demo);
  } catch (const Error& e) {
    jsonErr(w, 400, e.what());
    return;
  }
  const std::string* fat = nullptr;
  try {
    fat = &cache.get();
  } catch (const Error& e) {
    jsonErr(w, 404, e.what());
    return;
  }
  w.header().set("Content-Type", "text/x-shellscript; charset=utf-8");
  w.header().set("Content-Disposition", "attachment; filename=\"fernwartung-mac-installieren.sh\"");
  w.write(macInstallScript(server, sha256Hex(*fat)));
}

}  // namespace pelkar
