/*
 * Keeps the gateway's update key and hands out agent manifests that pass under it. The manifest
 * routes go through serveManifest to signedManifest, which stats the program, its manifest and the
 * rotation file, answers from updCache while the stamps agree, and otherwise verifies and hashes
 * under updMu. Failures travel as exceptions: serveManifest turns them into a 404,
 * checkManifestsAtStart carries on with the next program, and both leave the reason to updWarn.
 * setUpdatePub has to run before the start check, which does nothing without a key. The macOS
 * download and profile routes share the gateway state but not the manifest cache.
 */
#include "remote/gateway/update.h"

#include <sys/stat.h>

#include <optional>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "remote/common/update_manifest.h"
#include "remote/gateway/http.h"
#include "remote/gateway/log.h"
#include "remote/gateway/state.h"
#include "remote/macos/plist.h"

namespace pelkar {
namespace {

struct Stamp {
  int64_t mtime = 0, size = 0;
};

// Nanoseconds keep two writes within the same second apart wherever the file system records that
// much.
int64_t nanos(const struct timespec& t) {
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

std::optional<Stamp> stampOf(const std::string& path, bool required) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Without `required`, each stat failure counts as an absent file, not just a missing one.
    if (!required) return std::nullopt;
    // Saved first, because building the message allocates and may change errno.
    const int err = errno;
    throw Error(path + ": " + std::generic_category().message(err),
                std::error_code(err, std::generic_category()));
  }
  return Stamp{nanos(st.st_mtim), int64_t(st.st_size)};
}

void serveManifest(rgw& g, ResponseWriter& w, const std::string& path) {
  if (path.empty()) return notFound(w);
  std::string out;
  try {
    out = signedManifest(g, path);
  } catch (const std::exception& e) {
    updWarn(g, path, e.what());
    return notFound(w);
  }
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  w.write(out);
}

}  // namespace

void setUpdatePub(rgw& g, std::string_view b64) {
  b64 = trimSpace(b64);
  if (b64.empty()) {
    g.updPubB64.clear();
    return;
  }
  const std::optional<std::string> key = base64Decode(b64);
  if (!key || key->size() != 32) throw Error(std::string(kBadUpdateKey));
  // The trimmed text is kept, not the 32 decoded bytes; signedManifest later compares it as text
  // with the rotation's New.
  g.updPubB64 = std::string(b64);
}

std::string fileSHA256(const std::string& path) {
  return sha256FileHex(path);
}

std::string signedManifest(rgw& g, const std::string& path) {
  if (g.updPubB64.empty()) throw Error("kein öffentlicher Aktualisierungsschlüssel");
  // Stamped before the file is hashed: if the program is replaced meanwhile, the entry carries the
  // old stamp and the next request computes afresh.
  const Stamp prog = *stampOf(path, true);
  // The cached answer costs three stat calls; the two derived paths are built in buffers of
  // the thread's own, so that it allocates nothing but the answer's copy.
  thread_local std::string manifestPath, rotationPath;
  manifestPath.assign(path).append(".manifest.json");
  const std::optional<Stamp> man = stampOf(manifestPath, false);
  if (!man) throw Error("kein signiertes Manifest (auf dem PC mit „update-signieren“ erzeugen)");
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    rotationPath.assign("rotation.json");
  } else {
    rotationPath.assign(path, 0, slash + 1).append("rotation.json");
  }
  const std::optional<Stamp> rot = stampOf(rotationPath, false);
  // Zero stands for no rotation file, so one that appears or vanishes changes the stamp too.
  const int64_t rmtime = rot ? rot->mtime : 0;

  // Held while hashing, so that concurrent requests wait for one computation and share it.
  std::lock_guard lock(g.updMu);
  if (auto it = g.updCache.find(path); it != g.updCache.end()) {
    const rgw::manifestCache& c = it->second;
    if (c.mtime == prog.mtime && c.size == prog.size && c.mmtime == man->mtime &&
        c.rmtime == rmtime) {
      return c.out;
    }
  }
  updManifest m = decodeManifest(readFile(manifestPath));
  // A rotation inside the manifest file is dropped; only one read from rotation.json below can be
  // attached.
  m.Rotation.reset();
  verifyManifest(g.updPubB64, "0", m);
  if (toLower(fileSHA256(path)) != toLower(m.SHA256) || prog.size != m.Size) {
    throw Error("Programmdatei passt nicht zum signierten Manifest (nach dem Bauen neu signieren)");
  }
  if (rot) {
    try {
      updRotation r = decodeRotation(readFile(rotationPath));
      if (r.New == g.updPubB64) m.Rotation = std::move(r);
    } catch (const std::exception&) {
      // An unreadable rotation file is no reason to withhold the manifest; devices simply
      // see no rotation.
    }
  }
  // Reached only after the checks passed, so failures are not cached and a failing program is
  // checked again on each request.
  rgw::manifestCache& c = g.updCache[path];
  c = {prog.mtime, prog.size, man->mtime, rmtime, encodeManifest(m)};
  return c.out;
}

void updWarn(rgw& g, const std::string& path, std::string_view err) {
  bool first = false;
  {
    // Takes the mutex signedManifest hashes under. Callers come here from a catch block, when that
    // function's guard has already been released by unwinding.
    std::lock_guard lock(g.updMu);
    first = g.updWarned.insert(path + "|" + std::string(err)).second;
  }
  if (first) gwLog(g, "update.manifest", baseName(path) + ": " + std::string(err));
}

void hManifest(rgw& g, ResponseWriter& w, Request&) {
  serveManifest(g, w, g.agentExe);
}

void hManifestMac(rgw& g, ResponseWriter& w, Request&) {
  serveManifest(g, w, g.agentMac);
}

void hDownloadMac(rgw& g, ResponseWriter& w, Request& r) {
  const bool pkg = r.path() == "/download/agent.pkg";
  const std::string& path = pkg ? g.agentPkg : g.agentMac;
  if (path.empty()) return notFound(w);
  serveConfiguredFile(w, r, path, pkg ? "TOLVI-Fernwartung.pkg" : "Pelkar-macOS");
}

void hMacProfile(rgw& g, ResponseWriter& w, Request&, const std::string& body) {
  // Stays null when the body does not parse, so is_object() fails and the request ends in the same
  // 400 as a wrong member.
  Json v;
  try {
    v = parseJson(body);
  } catch (const std::exception&) {
  }
  macProfileOpts o;
  std::string customerId;
  bool ok = v.is_object();
  const std::pair<std::string_view, std::string*> fields[] = {
      {"kind", &o.Kind}, {"server", &o.Server},     {"token", &o.Token},
      {"pin", &o.Pin},   {"customer", &o.Customer}, {"customerId", &customerId}};
  // Once one member is refused, `ok &&` skips reading the rest.
  for (const auto& [key, out] : fields) ok = ok && readMember(v, key, *out);
  if (!ok) return jsonOut(w, 400, Json{{"error", "ungültige Anfrage"}});
  if (o.Pin.empty()) o.Pin = g.caFP;
  o.TeamID = g.macTeam;
  o.Seed = customerId;
  std::string xml;
  try {
    xml = macProfile(o);
  } catch (const std::exception& e) {
    return jsonOut(w, 400, Json{{"error", e.what()}});
  }
  gwLog(g, "mac.profile", "Profil " + o.Kind + " für " + customerId + " erzeugt");
  jsonOut(w, 200, Json{{"xml", xml}, {"kind", o.Kind}});
}

void checkManifestsAtStart(rgw& g) {
  if (g.updPubB64.empty()) return;
  for (const std::string* path : {&g.agentExe, &g.agentMac}) {
    if (path->empty()) continue;
    try {
      signedManifest(g, *path);
    } catch (const std::exception& e) {
      updWarn(g, *path, e.what());
    }
  }
}

}  // namespace pelkar
