/*
 * Turns customer records into JSON and back, keeps them and a customer's other state as sealed
 * files in the customer's folder, and opens the repository and the Graph client from a record. A
 * write goes from JSON through gzip and sealing to the file, and a read takes the same steps
 * backwards. Records in memory are shared as constant objects in a map guarded by `mu`; a change
 * is made on a copy, written to disk and only then put in the map, while a lock per customer keeps
 * two changes of one record apart.
 */
#include "m365backup/service/state.h"

#include <cstdio>

#include <fmt/format.h>

#include "base/compress.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/msgraph.h"
#include "base/text.h"
#include "m365backup/backend/target.h"
#include "m365backup/repository/compress.h"
#include "m365backup/repository/keys.h"
#include "m365backup/repository/repo.h"
#include "m365backup/service/graph.h"
#include "m365backup/service/process.h"

namespace pelkar {

namespace {

// Names the key but not the value, so that no content of the record gets into the message. Being
// noreturn, it serves as a guard after which the caller can use the value, as readTime does.
[[noreturn]] void tenantWrongKind(std::string_view key) {
  throw Error(fmt::format("Kundendatensatz: {} hat den falschen Typ", goQuote(key)));
}

void readText(const Json& v, std::string_view key, std::string& out) {
  if (!readMember(v, key, out)) tenantWrongKind(key);
}
void readFlag(const Json& v, std::string_view key, bool& out) {
  if (!readMember(v, key, out)) tenantWrongKind(key);
}
// A member that is not found leaves `out` as it was, so the struct's initial value stands.
void readWhole(const Json& v, std::string_view key, int64_t& out) {
  if (const Json* m = memberValue(v, key); m && !jsonWhole(*m, out)) tenantWrongKind(key);
}
// Replaces the whole list when the member is there, so an empty array clears `out`. A null element
// becomes an empty string: ["a", null] gives "a" and "". The list is built aside, so `out` is
// unchanged when an element of another type throws.
void readTexts(const Json& v, std::string_view key, std::vector<std::string>& out) {
  const Json* m = memberValue(v, key);
  if (!m) return;
  if (!m->is_array()) tenantWrongKind(key);
  std::vector<std::string> list;
  for (const Json& e : *m) {
    if (e.is_null()) {
      list.emplace_back();
    } else if (e.is_string()) {
      list.push_back(e.get<std::string>());
    } else {
      tenantWrongKind(key);
    }
  }
  out = std::move(list);
}
const Json* readObject(const Json& v, std::string_view key) {
  const Json* m = memberValue(v, key);
  if (m && !m->is_object()) tenantWrongKind(key);
  return m;
}

void writeTexts(JsonWriter& w, std::string_view key, const std::vector<std::string>& list) {
  w.key(key);
  w.beginArray();
  for (const std::string& s : list) w.string(s);
  w.endArray();
}
void writeInt(JsonWriter& w, std::string_view key, int64_t v) {
  w.key(key);
  w.integer(v);
}
void writeFlag(JsonWriter& w, std::string_view key, bool v) {
  w.key(key);
  w.boolean(v);
}
void writeText(JsonWriter& w, std::string_view key, const std::string& v) {
  w.key(key);
  w.string(v);
}

// Each name here must match the one in readPolicy. A new field needs a line in both, or it is lost
// when the record is next written and read.
void writePolicy(JsonWriter& w, const mbPolicy& p) {
  w.beginObject();
  writeFlag(w, "enabled", p.Enabled);
  writeTexts(w, "configTimes", p.ConfigTimes);
  writeTexts(w, "fileTimes", p.FileTimes);
  writeFlag(w, "config", p.Config);
  writeFlag(w, "oneDrive", p.OneDrive);
  writeFlag(w, "sharePoint", p.SharePoint);
  writeFlag(w, "teams", p.Teams);
  writeFlag(w, "permissions", p.Permissions);
  writeTexts(w, "excludeUsers", p.ExcludeUsers);
  writeTexts(w, "excludeSites", p.ExcludeSites);
  w.key("keep");
  w.beginObject();
  writeInt(w, "last", p.Keep.Last);
  writeInt(w, "daily", p.Keep.Daily);
  writeInt(w, "weekly", p.Keep.Weekly);
  writeInt(w, "monthly", p.Keep.Monthly);
  writeInt(w, "yearly", p.Keep.Yearly);
  w.endObject();
  writeInt(w, "testRestoreDay", p.TestRestoreDay);
  writeInt(w, "testRestoreFiles", p.TestRestoreFiles);
  writeInt(w, "verifyWeekday", p.VerifyWeekday);
  writeInt(w, "maxParallel", p.MaxParallel);
  writeInt(w, "ruPerMinute", p.RUPerMinute);
  writeInt(w, "maxBytesPerRun", p.MaxBytesPerRun);
  writeFlag(w, "restoreEnabled", p.RestoreEnabled);
  writeText(w, "testRestoreTarget", p.TestRestoreTarget);
  // These two are written only when set; a record without them reads back with the initial values
  // of mbPolicy.
  if (!p.Compression.empty()) writeText(w, "compression", p.Compression);
  if (p.HideLibraryNames) writeFlag(w, "hideLibraryNames", true);
  w.endObject();
}

// Starts from a plain mbPolicy and not from mbDefaultPolicy, so a member missing in the record
// does not bring in the default times or retention.
mbPolicy readPolicy(const Json& v) {
  mbPolicy p;
  readFlag(v, "enabled", p.Enabled);
  readTexts(v, "configTimes", p.ConfigTimes);
  readTexts(v, "fileTimes", p.FileTimes);
  readFlag(v, "config", p.Config);
  readFlag(v, "oneDrive", p.OneDrive);
  readFlag(v, "sharePoint", p.SharePoint);
  readFlag(v, "teams", p.Teams);
  readFlag(v, "permissions", p.Permissions);
  readTexts(v, "excludeUsers", p.ExcludeUsers);
  readTexts(v, "excludeSites", p.ExcludeSites);
  if (const Json* k = readObject(v, "keep")) {
    readWhole(*k, "last", p.Keep.Last);
    readWhole(*k, "daily", p.Keep.Daily);
    readWhole(*k, "weekly", p.Keep.Weekly);
    readWhole(*k, "monthly", p.Keep.Monthly);
    readWhole(*k, "yearly", p.Keep.Yearly);
  }
  readWhole(v, "testRestoreDay", p.TestRestoreDay);
  readWhole(v, "testRestoreFiles", p.TestRestoreFiles);
  readWhole(v, "verifyWeekday", p.VerifyWeekday);
  readWhole(v, "maxParallel", p.MaxParallel);
  readWhole(v, "ruPerMinute", p.RUPerMinute);
  readWhole(v, "maxBytesPerRun", p.MaxBytesPerRun);
  readFlag(v, "restoreEnabled", p.RestoreEnabled);
  readText(v, "testRestoreTarget", p.TestRestoreTarget);
  readText(v, "compression", p.Compression);
  readFlag(v, "hideLibraryNames", p.HideLibraryNames);
  return p;
}

// Leaves `out` alone when the member is missing and throws when it is no string or no RFC 3339
// time.
void readTime(const Json& v, std::string_view key, Time& out) {
  const std::string* s = memberString(v, key);
  if (!s) {
    // memberString returns null both for a missing member and for one of another type; the second
    // lookup tells the two apart.
    if (memberValue(v, key)) tenantWrongKind(key);
    return;
  }
  std::optional<Time> t = parseRFC3339(*s);
  if (!t) tenantWrongKind(key);
  out = *t;
}

}  // namespace

// The policy starts switched off, and the scheduler starts no backup, maintenance or check for a
// customer until Enabled is set.
mbPolicy mbDefaultPolicy() {
  mbPolicy p;
  p.Enabled = false;
  p.ConfigTimes = {"01:30"};
  p.FileTimes = {"02:00", "13:00"};
  p.Config = p.OneDrive = p.SharePoint = p.Teams = p.Permissions = true;
  // Filled by position, so a new order of mbGFS's members would change the retention without a
  // compile error.
  p.Keep = mbGFS{14, 30, 12, 12, 3};
  // The scheduler compares this with the day of the month and treats 0 as off.
  p.TestRestoreDay = 1;
  p.TestRestoreFiles = 25;
  // 0 is Sunday in the scheduler's count, so switching this check off takes a negative value.
  p.VerifyWeekday = 0;
  p.MaxParallel = 4;
  p.RUPerMinute = 1250;
  return p;
}

// The main domain comes first, then the further ones, trimmed and in lower case, with blank ones
// left out. Duplicates stay: "Example.com" and " example.com" give the same name twice.
std::vector<std::string> mbTenant::domains() const {
  std::vector<std::string> out;
  auto add = [&out](std::string_view d) {
    std::string_view trimmed = trimSpace(d);
    if (!trimmed.empty()) out.push_back(toLower(trimmed));
  };
  add(Domain);
  for (const std::string& d : Domains) add(d);
  return out;
}

void mbWriteTenant(JsonWriter& w, const mbTenant& t) {
  w.beginObject();
  writeText(w, "customerId", t.CustomerID);
  writeText(w, "name", t.Name);
  writeText(w, "tenantId", t.TenantID);
  writeText(w, "domain", t.Domain);
  writeTexts(w, "domains", t.Domains);
  w.key("read");
  mbWriteCreds(w, t.Read);
  w.key("write");
  mbWriteCreds(w, t.Write);
  w.key("policy");
  writePolicy(w, t.Policy);
  w.key("storage");
  mbWriteStorageCfg(w, t.Storage);
  w.key("copy");
  mbWriteStorageCfg(w, t.Copy);
  writeText(w, "repoId", t.RepoID);
  w.key("created");
  w.time(t.Created);
  w.key("updated");
  w.time(t.Updated);
  if (!t.Sched.empty()) {
    w.key("sched");
    w.beginObject();
    for (const auto& [slot, mark] : t.Sched) writeText(w, slot, mark);
    w.endObject();
  }
  // A missing member stands for a customer without a mail policy, which differs from one whose
  // policy holds only defaults.
  if (t.Mail) {
    w.key("mail");
    mbWriteMailPolicy(w, *t.Mail);
  }
  if (!t.Sim.empty()) writeText(w, "sim", t.Sim);
  w.endObject();
}

std::string mbTenantJSON(const mbTenant& t) {
  std::string out;
  JsonWriter w(out);
  mbWriteTenant(w, t);
  return out;
}

// Throws at the first member of a wrong type, so no half-read record is returned. Members it does
// not know are ignored, and they vanish from the file at the next write, because mbWriteTenant
// writes only what the struct holds.
mbTenant mbReadTenant(const Json& v) {
  if (!v.is_object()) throw Error("Kundendatensatz: kein JSON-Objekt");
  mbTenant t;
  readText(v, "customerId", t.CustomerID);
  readText(v, "name", t.Name);
  readText(v, "tenantId", t.TenantID);
  readText(v, "domain", t.Domain);
  readTexts(v, "domains", t.Domains);
  if (const Json* m = memberValue(v, "read")) t.Read = mbReadCreds(*m);
  if (const Json* m = memberValue(v, "write")) t.Write = mbReadCreds(*m);
  if (const Json* m = readObject(v, "policy")) t.Policy = readPolicy(*m);
  if (const Json* m = memberValue(v, "storage")) t.Storage = mbReadStorageCfg(*m);
  if (const Json* m = memberValue(v, "copy")) t.Copy = mbReadStorageCfg(*m);
  readText(v, "repoId", t.RepoID);
  readTime(v, "created", t.Created);
  readTime(v, "updated", t.Updated);
  if (const Json* m = readObject(v, "sched")) {
    for (const auto& [slot, mark] : m->items()) {
      // A null mark is the same as none: slotCheck then takes the slot as not yet started.
      if (mark.is_null()) continue;
      if (!mark.is_string()) tenantWrongKind("sched");
      t.Sched[slot] = mark.get<std::string>();
    }
  }
  if (const Json* m = readObject(v, "mail")) t.Mail = mbReadMailPolicy(*m);
  readText(v, "sim", t.Sim);
  return t;
}

// Keeps ASCII letters, digits, dot, underscore and hyphen and turns each other character, not each
// byte, into one underscore: "Müller & Co" becomes "M_ller___Co". Different inputs can give the
// same name, as "a/b" and "a b" do, and "." and ".." pass unchanged, so a caller that builds paths
// has to rule those out itself.
std::string mbSafeName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const unsigned char c = static_cast<unsigned char>(s[0]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
        c == '_' || c == '-') {
      out.push_back(char(c));
      s.remove_prefix(1);
      continue;
    }
    const auto [r, len] = decodeRune(s);
    (void)r;
    out.push_back('_');
    // At least one byte is dropped each time, so the loop ends even for a length of 0.
    s.remove_prefix(len == 0 ? 1 : len);
  }
  return out;
}

// An ID must equal its own safe form, so it can serve as a folder name unchanged and two valid IDs
// never fall together through replacement. Accepted IDs are pure ASCII, which makes the 64 bytes
// 64 characters.
bool mbValidCustomerID(std::string_view id) {
  return !id.empty() && id.size() <= 64 && id != "." && id != ".." && mbSafeName(id) == id;
}

void mbCheckCustomerID(std::string_view id) {
  if (!mbValidCustomerID(id)) {
    throw Error("ungültige Kundennummer (erlaubt: A–Z, a–z, 0–9, „.“, „_“, „-“)");
  }
}

// Units are steps of 1024, and the unit is chosen before rounding: 1536 gives "2 KB", and 1048575,
// one byte short of a megabyte, gives "1024 KB". Negative values come out in bytes.
std::string mbSize(int64_t bytes) {
  char buf[64];
  const double b = double(bytes);
  if (bytes >= (int64_t(1) << 30)) {
    std::snprintf(buf, sizeof buf, "%.2f GB", b / 1073741824.0);
  } else if (bytes >= (int64_t(1) << 20)) {
    std::snprintf(buf, sizeof buf, "%.1f MB", b / 1048576.0);
  } else if (bytes < 1024) {
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(bytes));
  } else {
    std::snprintf(buf, sizeof buf, "%.0f KB", b / 1024.0);
  }
  return buf;
}

// ---- mbService: the customer's files ----

std::string mbService::tdir(std::string_view customer) const {
  // Checked before the path is joined, so an ID such as ".." throws and never becomes part of a
  // path.
  mbCheckCustomerID(customer);
  return joinPath(joinPath(dataDir, "kunden"), customer);
}

// Derived anew at each call and not stored. A change of the master key or of the label makes the
// files sealed so far unreadable.
std::string mbService::stateKey(std::string_view customer) const {
  return mbHmac(master, std::string(kMbStateLabel) + std::string(customer));
}

// Compresses before sealing, since sealed bytes no longer compress. `rel` goes into the seal as
// well, so readEnc has to be called with the very same string.
void mbService::writeEnc(std::string_view customer, std::string_view rel, std::string_view json) {
  const std::string dir = tdir(customer);
  // Names are made by this program from safe names; one that could leave the folder is a bug.
  for (const std::string& part : split(rel, "/")) {
    // An empty part stands for a leading, doubled or closing slash.
    if (part.empty() || part == "." || part == "..") {
      throw Error(fmt::format("ungültiger Dateiname {}", goQuote(rel)));
    }
  }
  const std::string sealed = mbSeal(stateKey(customer), gzipCompress(json, 6), rel);
  const std::string path = joinPath(dir, rel);
  // `rel` may name a subfolder, as "laufwerke/" does, that does not exist before the first write.
  // Folder and file are open to the owner only.
  fs.createDirs(dirName(path), 0700);
  writeFileAtomic(fs, path, sealed, 0600);
}

// Errors of the file system pass through unchanged; tenantKEK relies on this to tell a missing
// file from a damaged one. `maxBytes` limits the unpacked size, not the file's.
std::string mbService::readEnc(std::string_view customer, std::string_view rel, size_t maxBytes) {
  const std::string path = joinPath(tdir(customer), rel);
  const std::string sealed = fs.readFile(path);
  return gzipDecompress(mbOpen(stateKey(customer), sealed, rel), maxBytes);
}

Json mbService::readEncJson(std::string_view customer, std::string_view rel) {
  return parseJson(readEnc(customer, rel));
}

// Reads the file only; the map of records in memory is neither asked nor changed.
mbTenant mbService::loadTenant(std::string_view customer) {
  return mbReadTenant(readEncJson(customer, "kunde.enc"));
}

// Returns the customer's 32-byte key. A new one is made only when `create` is set and the file
// does not exist: replacing a key that is merely unreadable would cut off everything stored under
// it.
std::string mbService::tenantKEK(std::string_view customer, bool create) {
  constexpr std::string_view kMissing =
      "Kundenschlüssel fehlt (Kryptolöschung oder Datenordner ohne Schlüssel)";
  bool missing = false;
  try {
    const Json doc = readEncJson(customer, "schluessel.enc");
    if (const std::string* k = memberString(doc, "key")) {
      // A key that does not decode or has another length falls through with `missing` still false,
      // so it ends in the error below even with `create`.
      if (std::optional<std::string> key = base64Decode(*k); key && key->size() == 32) return *key;
    }
  } catch (const Error& e) {
    if (!e.notFound()) throw Error(std::string(kMissing));
    missing = true;
  }
  if (!create || !missing) throw Error(std::string(kMissing));
  std::string key = randomBytes(32);
  std::string doc;
  JsonWriter w(doc);
  w.beginObject();
  w.key("key");
  w.string(base64Encode(key));
  w.endObject();
  // Written before the key is returned, so a failed write throws and nothing gets encrypted with a
  // key that was never kept.
  writeEnc(customer, "schluessel.enc", doc);
  return key;
}

// A state that is missing, damaged or no object gives nullopt and no error, so the caller sees all
// of these as a drive without a state.
std::optional<Json> mbService::loadDriveState(std::string_view customer, std::string_view driveID) {
  try {
    Json st = readEncJson(customer, "laufwerke/" + mbSafeName(driveID) + ".enc");
    if (!st.is_object()) return std::nullopt;
    // Callers can count on "items" being an object, if need be an empty one.
    if (const Json* items = findKeyFold(st, "items"); !items || !items->is_object()) {
      st["items"] = Json::object();
    }
    return st;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The file name comes from the drive ID inside the state, through the same mbSafeName as in
// loadDriveState; a state without an ID would have no file to be found under and is refused.
void mbService::saveDriveState(std::string_view customer, const Json& state) {
  const Json* drive = findKeyFold(state, "drive");
  const Json* id = drive ? findKeyFold(*drive, "id") : nullptr;
  if (!id || !id->is_string() || id->get<std::string>().empty()) {
    throw Error("Laufwerksstand ohne Laufwerks-ID");
  }
  writeEnc(customer, "laufwerke/" + mbSafeName(id->get<std::string>()) + ".enc", toJson(state));
}

std::unique_ptr<mbRepo> mbService::openRepo(const CancelCtx& ctx, const mbTenant& t, bool stored) {
  // A copy, so the area and the flag set here do not reach the customer's record.
  mbStorageCfg cfg = t.Storage;
  cfg.area = "sicherung";
  cfg.stored = stored;
  std::shared_ptr<mbStore> st = mbOpenStore(dataDir, cfg);
  // Set up once: a folder that has gone since is an unmounted disk, not a fresh start.
  if (!t.RepoID.empty()) mbRequireRoot(*st);
  if (repoStoreHook) st = repoStoreHook(std::move(st));
  // Never creates a key here: a fresh one could not open a repository that exists.
  const std::string kek = tenantKEK(t.CustomerID, false);
  std::unique_ptr<mbRepo> repo = mbRepoOpen(ctx, st, mbSafeName(t.CustomerID) + "/", kek, "");
  // "best" holds unless the policy names one of the known levels, so an empty or unknown value
  // does not fail the opening.
  repo->comp = "best";
  for (std::string_view level : kMbCompLevels) {
    if (t.Policy.Compression == level) repo->comp = std::string(level);
  }
  return repo;
}

std::shared_ptr<mbGraph> mbService::newGraph(const mbTenant& t, const mbCreds& creds) {
  std::shared_ptr<mbGraph> g = mbNewGraph(t.TenantID, double(t.Policy.RUPerMinute), creds);
  // Only a simulator on this machine, and only while the variable allows it, replaces the
  // Microsoft services: a record could otherwise send tokens anywhere.
  std::string base = mbSimEndpoint(t);
  while (base.ends_with('/')) base.pop_back();
  // Each service's host name becomes the first part of the path, so one simulator can tell the
  // services apart. With an empty base the client keeps its own endpoints.
  if (!base.empty()) {
    g->GraphBase = base + "/" + std::string(kGraphHost);
    g->LoginBase = base + "/" + std::string(kLoginHost);
    g->EXOBase = base + "/" + std::string(kExchangeHost) + "/adminapi/beta";
  }
  return g;
}

// The returned record does not change and stays valid after an update or erasure, but it can then
// be out of date; nullptr means an unknown customer.
std::shared_ptr<const mbTenant> mbService::tenant(const std::string& customer) {
  std::lock_guard lock(mu);
  auto it = tenants.find(customer);
  return it == tenants.end() ? nullptr : it->second;
}

// Makes the customer's mutex at first use. It takes `mu` itself, so it must be called without it.
// The shared pointer keeps the mutex alive while a caller holds it.
std::shared_ptr<std::mutex> mbService::changeLock(const std::string& customer) {
  std::lock_guard lock(mu);
  std::shared_ptr<std::mutex>& m = changeLocks[customer];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

// Returns true only when the change is both on disk and in memory; false when the customer is
// unknown, `change` declines, or the record was removed or replaced during the write. A failed
// write throws and leaves memory as it was. The customer's lock is taken before `mu`, and that
// order has to be kept.
bool mbService::updateTenant(const std::string& customer,
                             const std::function<bool(mbTenant&)>& change) {
  mbCheckCustomerID(customer);
  const std::shared_ptr<std::mutex> lockOf = changeLock(customer);
  std::lock_guard changing(*lockOf);
  std::shared_ptr<const mbTenant> old;
  auto copy = std::make_shared<mbTenant>();
  {
    std::lock_guard lock(mu);
    auto it = tenants.find(customer);
    if (it == tenants.end()) return false;
    old = it->second;
    *copy = *old;
    // Runs under `mu`, so `change` may look at other guarded state, as slotCheck does with
    // `running`, but must not lock `mu` again or take long.
    if (!change(*copy)) return false;
  }
  // Written without `mu`, so the other customers do not wait for the disk; the customer's lock
  // still keeps a second change out.
  writeEnc(customer, "kunde.enc", mbTenantJSON(*copy));
  std::lock_guard lock(mu);
  // Searched again because the map may have changed during the write. The comparison with `old`
  // also catches a customer erased and entered anew under the same ID, whose record is another
  // object.
  auto it = tenants.find(customer);
  // A customer erased meanwhile stays erased.
  if (it == tenants.end() || it->second != old) return false;
  it->second = std::move(copy);
  return true;
}

}  // namespace pelkar
