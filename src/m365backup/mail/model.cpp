/*
 * Converts the mailbox backup's records to JSON and back, and supplies the item budget and the
 * small helpers the mail code shares. The records are stored in two shapes: the running state,
 * with folders and items as objects keyed by id, and the snapshot tree, which holds them as
 * arrays. The state is streamed through the mm writers while the tree is built as a Json document,
 * yet the same record readers decode both. Key names are therefore a contract between two writers
 * and one reader, and a new field has to be added to all three or it is lost on the next save. The
 * answer helpers turn absent or mistyped values into defaults, so callers need no type checks.
 */
#include "m365backup/mail/model.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/error.h"
#include "base/http/http.h"
#include "base/local_time.h"
#include "base/text.h"
#include "m365backup/service/jobs.h"
#include "m365backup/service/state.h"

namespace pelkar {

namespace {

// "lf" is written only when set; readers take its absence as false. mmWriteItem writes the same
// keys for the state.
Json mimePartJSON(const mbMimePart& p) {
  Json j = {{"o", p.Off}, {"n", p.N}, {"l", p.Line}, {"c", p.Chunks}};
  if (p.LF) j["lf"] = true;
  return j;
}
mbMimePart readMimePart(const Json& v) {
  mbMimePart p;
  mbReadInt(v, "o", p.Off);
  mbReadInt(v, "n", p.N);
  // The reader fills a 64-bit integer while Line is an int, hence the detour through a local.
  int64_t line = 0;
  mbReadInt(v, "l", line);
  p.Line = int(line);
  mbReadBool(v, "lf", p.LF);
  mbReadStrs(v, "c", p.Chunks);
  return p;
}

}  // namespace

// ---- policy

mbMailPolicy mbMailPolicyOf(const mbTenant* t) {
  // Without a tenant, or for one without mail settings, the default policy applies. The result is
  // a copy, so changing it does not touch the tenant.
  return t && t->Mail ? *t->Mail : mbDefaultMailPolicy();
}

// ---- records

Json mbMailboxJSON(const mbMailbox& m) {
  Json j = {{"id", m.ID}, {"upn", m.UPN}, {"mail", m.Mail}, {"name", m.Name}, {"type", m.Type}};
  if (!m.MailboxID.empty()) j["mailboxId"] = m.MailboxID;
  return j;
}

mbMailbox mbReadMailbox(const Json& v) {
  mbMailbox m;
  mbReadStr(v, "id", m.ID);
  mbReadStr(v, "upn", m.UPN);
  mbReadStr(v, "mail", m.Mail);
  mbReadStr(v, "name", m.Name);
  mbReadStr(v, "type", m.Type);
  mbReadStr(v, "mailboxId", m.MailboxID);
  return m;
}

// The prefix keeps an archive apart from a main mailbox with the same id: for id 42 the keys are
// "archiv:42" and "42".
std::string mbMailKey(const mbMailbox& m) {
  return m.Type == "archive" ? "archiv:" + m.ID : m.ID;
}

Json mbMailFolderJSON(const mbMailFolder& f) {
  Json j = {
      {"id", f.ID}, {"name", f.Name}, {"parent", f.Parent}, {"path", f.Path}, {"total", f.Total}};
  if (!f.Well.empty()) j["well"] = f.Well;
  if (!f.Delta.empty()) j["delta"] = f.Delta;
  return j;
}

mbMailFolder mbReadMailFolder(const Json& v) {
  mbMailFolder f;
  mbReadStr(v, "id", f.ID);
  mbReadStr(v, "name", f.Name);
  mbReadStr(v, "parent", f.Parent);
  mbReadStr(v, "path", f.Path);
  mbReadStr(v, "well", f.Well);
  mbReadStr(v, "delta", f.Delta);
  mbReadInt(v, "total", f.Total);
  return f;
}

// The tree's form of an item. Flags that are false and empty optional values are left out, which
// keeps the entry of a plain message short. mmWriteItem must write the same keys under the same
// conditions.
Json mbMailItemJSON(const mbMailItem& it) {
  Json j = {{"id", it.ID}, {"f", it.Folder}, {"s", it.Subject}, {"fr", it.From},
            {"to", it.To}, {"d", it.Date},   {"z", it.Size}};
  if (it.Read) j["r"] = true;
  if (!it.Flag.empty()) j["fl"] = it.Flag;
  if (!it.Cats.empty()) j["cat"] = it.Cats;
  if (!it.MsgID.empty()) j["mid"] = it.MsgID;
  if (it.Att) j["a"] = true;
  if (it.Draft) j["dr"] = true;
  if (!it.SHA.empty()) j["h"] = it.SHA;
  if (!it.Chunks.empty()) j["c"] = it.Chunks;
  if (!it.Parts.empty()) {
    Json parts = Json::array();
    for (const mbMimePart& p : it.Parts) parts.push_back(mimePartJSON(p));
    j["mp"] = std::move(parts);
  }
  if (!it.Kind.empty()) j["k"] = it.Kind;
  if (it.Pending) j["p"] = true;
  if (!it.Err.empty()) j["e"] = it.Err;
  return j;
}

mbMailItem mbReadMailItem(const Json& v) {
  mbMailItem it;
  // Anything but an object gives a default item, with no id and no chunks.
  if (!v.is_object()) return it;
  mbReadStr(v, "id", it.ID);
  mbReadStr(v, "f", it.Folder);
  mbReadStr(v, "s", it.Subject);
  mbReadStr(v, "fr", it.From);
  mbReadStr(v, "to", it.To);
  mbReadStr(v, "d", it.Date);
  mbReadInt(v, "z", it.Size);
  mbReadBool(v, "r", it.Read);
  mbReadStr(v, "fl", it.Flag);
  mbReadStrs(v, "cat", it.Cats);
  mbReadStr(v, "mid", it.MsgID);
  mbReadBool(v, "a", it.Att);
  mbReadBool(v, "dr", it.Draft);
  mbReadStr(v, "h", it.SHA);
  mbReadStrs(v, "c", it.Chunks);
  if (const Json* mp = memberArray(v, "mp")) {
    for (const Json& p : *mp) {
      if (p.is_object()) it.Parts.push_back(readMimePart(p));
    }
  }
  mbReadStr(v, "k", it.Kind);
  mbReadBool(v, "p", it.Pending);
  mbReadStr(v, "e", it.Err);
  return it;
}

namespace {

// The stored forms written field by field in ascending key order, as toJson would give them:
// the state is rewritten after every delta page, so it is never built as a document first.
void mmText(JsonWriter& w, std::string_view k, std::string_view v) {
  w.key(k);
  w.string(v);
}
void mmInt(JsonWriter& w, std::string_view k, int64_t v) {
  w.key(k);
  w.integer(v);
}
void mmTrue(JsonWriter& w, std::string_view k) {
  w.key(k);
  w.boolean(true);
}

// Same content as mbMailboxJSON, but in sorted order, because the stream writer puts keys down as
// they come.
void mmWriteMailbox(JsonWriter& w, const mbMailbox& m) {
  w.beginObject();
  mmText(w, "id", m.ID);
  mmText(w, "mail", m.Mail);
  if (!m.MailboxID.empty()) mmText(w, "mailboxId", m.MailboxID);
  mmText(w, "name", m.Name);
  mmText(w, "type", m.Type);
  mmText(w, "upn", m.UPN);
  w.endObject();
}

void mmWriteFolder(JsonWriter& w, const mbMailFolder& f) {
  w.beginObject();
  if (!f.Delta.empty()) mmText(w, "delta", f.Delta);
  mmText(w, "id", f.ID);
  mmText(w, "name", f.Name);
  mmText(w, "parent", f.Parent);
  mmText(w, "path", f.Path);
  mmInt(w, "total", f.Total);
  if (!f.Well.empty()) mmText(w, "well", f.Well);
  w.endObject();
}

// A new key has to be inserted at its sorted place. A key that begins another comes first: "c"
// before "cat", "d" before "dr", "f" before "fl" before "fr".
void mmWriteItem(JsonWriter& w, const mbMailItem& it) {
  w.beginObject();
  if (it.Att) mmTrue(w, "a");
  if (!it.Chunks.empty()) mbWriteStrs(w, "c", it.Chunks);
  if (!it.Cats.empty()) mbWriteStrs(w, "cat", it.Cats);
  mmText(w, "d", it.Date);
  if (it.Draft) mmTrue(w, "dr");
  if (!it.Err.empty()) mmText(w, "e", it.Err);
  mmText(w, "f", it.Folder);
  if (!it.Flag.empty()) mmText(w, "fl", it.Flag);
  mmText(w, "fr", it.From);
  if (!it.SHA.empty()) mmText(w, "h", it.SHA);
  mmText(w, "id", it.ID);
  if (!it.Kind.empty()) mmText(w, "k", it.Kind);
  if (!it.MsgID.empty()) mmText(w, "mid", it.MsgID);
  if (!it.Parts.empty()) {
    w.key("mp");
    w.beginArray();
    for (const mbMimePart& p : it.Parts) {
      w.beginObject();
      mbWriteStrs(w, "c", p.Chunks);
      mmInt(w, "l", p.Line);
      if (p.LF) mmTrue(w, "lf");
      mmInt(w, "n", p.N);
      mmInt(w, "o", p.Off);
      w.endObject();
    }
    w.endArray();
  }
  if (it.Pending) mmTrue(w, "p");
  if (it.Read) mmTrue(w, "r");
  mmText(w, "s", it.Subject);
  mmText(w, "to", it.To);
  mmInt(w, "z", it.Size);
  w.endObject();
}

}  // namespace

std::string mbMailStateJSON(const mbMailState& st) {
  std::string out;
  // An estimate that avoids repeated growth, not a limit: 1000 items reserve 257,024 bytes, and
  // longer output still grows the string.
  out.reserve(256 * st.Items.size() + 1024);
  JsonWriter w(out);
  w.beginObject();
  // Byte order puts capitals before small letters, so "calN" comes before "calendar" and "conN"
  // before "contacts".
  mmInt(w, "calN", st.CalN);
  if (!st.Calendar.empty()) mbWriteStrs(w, "calendar", st.Calendar);
  mmInt(w, "conN", st.ConN);
  if (!st.Contacts.empty()) mbWriteStrs(w, "contacts", st.Contacts);
  w.key("folders");
  w.beginObject();
  for (const auto& [id, f] : st.Folders) {
    w.key(id);
    mmWriteFolder(w, f);
  }
  w.endObject();
  w.key("items");
  w.beginObject();
  for (const auto& [id, it] : st.Items) {
    w.key(id);
    mmWriteItem(w, it);
  }
  w.endObject();
  w.key("mailbox");
  mmWriteMailbox(w, st.Mailbox);
  w.endObject();
  return out;
}

// Throws on anything but an object, so a damaged state is not mistaken for an empty one. Folders
// and items that are not objects are skipped one by one.
mbMailState mbReadMailState(const Json& v, bool* hasItems) {
  if (!v.is_object()) throw Error("Postfachzustand: kein JSON-Objekt");
  mbMailState st;
  if (const Json* m = memberValue(v, "mailbox")) st.Mailbox = mbReadMailbox(*m);
  if (const Json* f = memberValue(v, "folders"); f && f->is_object()) {
    for (const auto& [id, fv] : f->items()) {
      if (!fv.is_object()) continue;
      mbMailFolder folder = mbReadMailFolder(fv);
      // The key of the map wins over an "id" inside the record, so a record's ID and the key it is
      // found under cannot differ. Items are treated the same way.
      folder.ID = id;
      st.Folders[id] = std::move(folder);
    }
  }
  const Json* items = memberValue(v, "items");
  // Lets a caller tell a state without an item object from one whose item object is empty;
  // st.Items is empty in both cases.
  if (hasItems) *hasItems = items && items->is_object();
  if (items && items->is_object()) {
    for (const auto& [id, iv] : items->items()) {
      if (!iv.is_object()) continue;
      mbMailItem it = mbReadMailItem(iv);
      it.ID = id;
      st.Items[id] = std::move(it);
    }
  }
  mbReadStrs(v, "calendar", st.Calendar);
  mbReadStrs(v, "contacts", st.Contacts);
  mbReadInt(v, "calN", st.CalN);
  mbReadInt(v, "conN", st.ConN);
  return st;
}

// Folders and items become arrays in the order the tree holds them; their ids stand only inside
// the records.
Json mbMailTreeJSON(const mbMailTree& t) {
  Json folders = Json::array();
  for (const mbMailFolder& f : t.Folders) folders.push_back(mbMailFolderJSON(f));
  Json items = Json::array();
  for (const mbMailItem& it : t.Items) items.push_back(mbMailItemJSON(it));
  Json j = {{"mailbox", mbMailboxJSON(t.Mailbox)},
            {"folders", std::move(folders)},
            {"items", std::move(items)},
            {"calN", t.CalN},
            {"conN", t.ConN}};
  if (!t.Calendar.empty()) j["calendar"] = t.Calendar;
  if (!t.Contacts.empty()) j["contacts"] = t.Contacts;
  return j;
}

// A value that is no object gives an empty tree, where mbReadMailState would throw. Array order is
// kept.
mbMailTree mbReadMailTree(const Json& v) {
  mbMailTree t;
  if (!v.is_object()) return t;
  if (const Json* m = memberValue(v, "mailbox")) t.Mailbox = mbReadMailbox(*m);
  if (const Json* f = memberArray(v, "folders")) {
    for (const Json& fv : *f) t.Folders.push_back(mbReadMailFolder(fv));
  }
  if (const Json* items = memberArray(v, "items")) {
    for (const Json& iv : *items) t.Items.push_back(mbReadMailItem(iv));
  }
  mbReadStrs(v, "calendar", t.Calendar);
  mbReadStrs(v, "contacts", t.Contacts);
  mbReadInt(v, "calN", t.CalN);
  mbReadInt(v, "conN", t.ConN);
  return t;
}

// ---- budget

bool mbItemBudget::take() {
  // A budget that is off has no limit and needs no lock. start sets `on`, so it has to run before
  // the first take.
  if (!on) return true;
  std::lock_guard lock(mu);
  // Test and decrement share one lock, so two threads cannot both get the last unit. exportItems
  // takes a unit before its request, so an item whose export fails has used one too.
  if (left <= 0) return false;
  --left;
  return true;
}

// Only a look: another thread may take the last unit right after it. A caller that wants to
// process an item still has to call take.
bool mbItemBudget::empty() {
  if (!on) return false;
  std::lock_guard lock(mu);
  return left <= 0;
}

void mbItemBudget::start(mbJob& job, int64_t policyMax) {
  int64_t limit = policyMax;
  {
    // The job's lock is released before the budget's own is taken, so the two are not held
    // together here.
    std::lock_guard lock(job.mu);
    if (const auto o = job.opts.find("maxItems"); o != job.opts.end() && o->is_number()) {
      const double v = o->get<double>();
      // The option replaces the policy's limit in both directions. Fractions are cut, so 2.7 gives
      // 2; values below 1 are ignored and leave the policy's limit. The upper bound keeps the
      // conversion within int64_t.
      if (v >= 1 && v < 9.2e18) limit = int64_t(v);
    }
  }
  std::lock_guard lock(mu);
  left = limit;
  // A limit of zero or less means unlimited, not that nothing may be fetched.
  on = limit > 0;
}

// Asks Graph for ids that stay the same when an item moves between folders of its mailbox; its
// default ids change then. Built once on first use and shared by reference.
const Headers& mbImmutable() {
  static const Headers h = [] {
    Headers x;
    x.set("Prefer", "IdType=\"ImmutableId\"");
    return x;
  }();
  return h;
}

// ---- answer values

std::string mbText(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return "";
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// A missing key gives the text "<nil>", not "". Code that tests for emptiness to detect a missing
// value needs mbText instead.
std::string mbPrint(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return "<nil>";
  const auto it = obj.find(key);
  return it == obj.end() ? "<nil>" : goPrint(*it);
}

int64_t mbInt(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return 0;
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  // Fractions are cut toward zero: 12.9 gives 12 and -3.7 gives -3. What would not fit int64_t
  // gives 0, since converting it would be undefined.
  const double d = std::trunc(it->get<double>());
  if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return 0;
  return int64_t(d);
}

bool mbBool(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return false;
  const auto it = obj.find(key);
  // Only a JSON true counts; the number 1 or the text "true" gives false.
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// ---- helpers

bool mbListMatch(std::string_view text, const std::vector<std::string>& list) {
  // A list entry matches anywhere in the text, regardless of case: " Rechnung " matches "Re:
  // Rechnungskopie".
  const std::string lowered = toLower(text);
  for (const std::string& e : list) {
    const std::string needle = toLower(trimSpace(e));
    // An empty needle would be found in every text, so one blank entry would otherwise match
    // everything.
    if (!needle.empty() && lowered.find(needle) != std::string::npos) return true;
  }
  return false;
}

std::string mbAddrOf(const Json& v) {
  if (!v.is_object()) return "";
  const auto ea = v.find("emailAddress");
  if (ea == v.end() || !ea->is_object()) return "";
  const std::string addr = mbText(*ea, "address");
  const std::string name = mbText(*ea, "name");
  // A name that merely repeats the address is dropped, so the address does not appear twice.
  if (name.empty() || toLower(name) == toLower(addr)) return addr;
  return name + " <" + addr + ">";
}

std::string mbAddrList(const Json& v) {
  if (!v.is_array()) return "";
  std::string out;
  for (const Json& e : v) {
    const std::string a = mbAddrOf(e);
    // Entries without a usable address or name are skipped before the separator is added, so no
    // stray commas appear.
    if (a.empty()) continue;
    if (!out.empty()) out += ", ";
    out += a;
  }
  return out;
}

std::string mbFileSafe(std::string_view s) {
  const std::string_view t = trimSpace(s);
  std::string out;
  out.reserve(t.size());
  for (const char c : t) {
    // Bytes of UTF-8 letters are 0x80 and above. As signed chars they would be negative, pass the
    // test below 0x20 and turn into "_".
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) {
      out += '_';
    } else {
      out += c;
    }
  }
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  // The result is never empty. Names made only of dots end here as well, so ".." becomes "_" and
  // cannot lead out of the export folder. "AW: Plan?." becomes "AW_ Plan_".
  if (out.empty()) return "_";
  return std::string(cutRunes(out, 80));
}

// Cleans each part on its own, so the slashes between them survive: "/Posteingang/A:B/" gives
// "Posteingang/A_B". An empty part in the middle becomes "_", as in "a//b" to "a/_/b". The result
// has no leading slash and can be joined below a base folder.
std::string mbSafePath(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "_";
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    const std::string_view part = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!out.empty() || start > 0) out += '/';
    out += mbFileSafe(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::string mbMailFileName(const mbMailItem& it) {
  std::string date;
  if (const std::optional<Time> t = parseRFC3339(it.Date)) {
    // The name shows local time: 08:07 UTC on a clock one hour ahead gives "0907", without the
    // colon that file names may not hold.
    const date::local_seconds lt = toLocal(*t);
    const auto day = date::floor<date::days>(lt);
    const date::year_month_day ymd{day};
    const date::hh_mm_ss hms{lt - day};
    date = fmt::format("{:04}-{:02}-{:02} {:02}{:02}", int(ymd.year()), unsigned(ymd.month()),
                       unsigned(ymd.day()), hms.hours().count(), hms.minutes().count());
  } else {
    // A date that does not parse still contributes its first ten characters, the length of
    // "YYYY-MM-DD".
    date = std::string(cutRunes(it.Date, 10));
  }
  const std::string subject = it.Subject.empty() ? "(ohne Betreff)" : it.Subject;
  // An item without a hash is fine: substr at 0 of an empty string gives "", and mbFileSafe
  // removes the space left at the end. The caller appends the extension afterwards, so shortening
  // cannot cut it off.
  return mbFileSafe(date + " " + subject + " " + it.SHA.substr(0, 8));
}

}  // namespace pelkar
