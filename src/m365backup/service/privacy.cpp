/*
 * Turns a signed header into a view of what a caller may see, and masks folder, file and message
 * names for output. mbViewOf checks signature, customer and expiry in that order and sets present
 * last; the permission queries of mbView refuse a view without it. The masking functions take no
 * view, so the caller picks between plain and masked output. mbMaskJob rewrites a job record and
 * hands its paths to mbMaskPath, which replaces elements by labels hashed from their position in
 * the path, so equal input gets an equal label without a stored table.
 */
#include "m365backup/service/privacy.h"

#include <algorithm>
#include <optional>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"

namespace pelkar {

namespace {

// Caps how far ahead a signed expiry may lie: a correctly signed view with a more distant Exp is
// refused too.
constexpr int64_t kViewMaxSeconds = 3600;

bool viewText(const Json& v, std::string_view key, std::string& out) {
  return readMember(v, key, out);
}

// A missing key passes and leaves out as it was; a value that is there must satisfy jsonWhole.
bool viewWhole(const Json& v, std::string_view key, int64_t& out) {
  const Json* m = memberValue(v, key);
  return !m || jsonWhole(*m, out);
}

// A missing key passes and leaves out alone. A null element becomes an empty string, while a
// number or object refuses the whole list; out is replaced only once the last element has passed.
bool viewTexts(const Json& v, std::string_view key, std::vector<std::string>& out) {
  const Json* m = memberValue(v, key);
  if (!m) return true;
  if (!m->is_array()) return false;
  std::vector<std::string> list;
  for (const Json& e : *m) {
    if (e.is_null()) {
      list.emplace_back();
    } else if (e.is_string()) {
      list.push_back(e.get<std::string>());
    } else {
      return false;
    }
  }
  out = std::move(list);
  return true;
}

// The view record of decoded JSON; none for a value of the wrong kind anywhere.
std::optional<mbView> decodeView(const Json& v) {
  mbView view;
  // A bare null decodes to a default view instead of failing here; the customer and expiry checks
  // of mbViewOf still apply to it.
  if (v.is_null()) return view;
  if (!v.is_object()) return std::nullopt;
  if (!viewText(v, "c", view.CID) || !viewText(v, "g", view.Grant) ||
      !viewWhole(v, "l", view.Level) || !viewTexts(v, "u", view.Units) ||
      !viewTexts(v, "x", view.Except) || !viewText(v, "ar", view.Archive) ||
      !viewText(v, "q", view.Query) || !viewText(v, "a", view.Actor) ||
      !viewWhole(v, "e", view.Exp)) {
    return std::nullopt;
  }
  return view;
}

// Compares exactly, case included, unlike the mailbox match in archive().
bool viewHolds(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

// Except wins over both ways of granting: with Units "*" and Except "a", unit("a") is false and
// unit("b") is true.
bool mbView::unit(std::string_view u, int64_t level) const {
  return present && Level >= level && !viewHolds(Except, u) &&
         (viewHolds(Units, "*") || viewHolds(Units, u));
}

// Needs the wildcard and no exception. A list naming units one by one does not count, however
// complete, because the existing units are not known here.
bool mbView::all(int64_t level) const {
  return present && Level >= level && Except.empty() && viewHolds(Units, "*");
}

// Independent of Units and Except. "*" passes even with no mailboxes given; otherwise one match
// among them is enough.
bool mbView::archive(const std::vector<std::string>& mailboxes, int64_t level) const {
  if (!present || Level < level || Archive.empty()) return false;
  if (Archive == "*") return true;
  return std::any_of(mailboxes.begin(), mailboxes.end(),
                     [this](const std::string& m) { return equalFold(Archive, m); });
}

std::string mbView::ref() const {
  if (!present) return " [ohne Einsicht]";
  if (Grant.empty()) return " [Einsicht ohne Freigabe-ID]";
  return " [Freigabe " + Grant + "]";
}

mbView mbViewOf(std::string_view secret, std::string_view header, std::string_view customer,
                const Time& now) {
  const std::string_view token = trimSpace(header);
  if (token.empty() || token.size() > kMbViewMaxBytes) return {};
  const size_t dot = token.find('.');
  if (dot == std::string_view::npos) return {};
  const std::string_view payload = token.substr(0, dot);
  std::optional<std::string> sig = hexDecode(token.substr(dot + 1));
  if (!sig) return {};
  // The key is itself an HMAC of the secret and kMbViewLabel. The signature covers the payload
  // text as sent, still encoded, so nothing is decoded or parsed before it matches.
  const std::string want = hmacSha256(hmacSha256(secret, kMbViewLabel), payload);
  if (sig->size() != want.size() || !constantTimeEqual(*sig, want)) return {};
  std::optional<std::string> json = base64RawUrlDecode(payload);
  if (!json) return {};
  std::optional<mbView> view;
  try {
    view = decodeView(parseJson(*json));
  } catch (const std::exception&) {
    return {};
  }
  if (!view || view->CID != customer) return {};
  // Both ends are inclusive: with now.sec at 1000, an Exp from 1000 to 4600 passes, while 999 and
  // 4601 are refused.
  if (view->Exp < now.sec || view->Exp - now.sec > kViewMaxSeconds) return {};
  view->present = true;
  return *view;
}

// The names are stored in lower case, so a lookup must put its name through toLower first. The set
// is built on the first call and shared afterwards.
const std::set<std::string>& mbStdFolders() {
  static const std::set<std::string> kSet = [] {
    static constexpr std::string_view kNames[] = {"Documents",
                                                  "Dokumente",
                                                  "Desktop",
                                                  "Pictures",
                                                  "Bilder",
                                                  "Attachments",
                                                  "Anlagen",
                                                  "Microsoft Teams Chat Files",
                                                  "Microsoft Teams-Chatdateien",
                                                  "Recordings",
                                                  "Aufzeichnungen",
                                                  "Apps",
                                                  "Notebooks",
                                                  "Notizbücher",
                                                  "Music",
                                                  "Musik",
                                                  "Videos",
                                                  "Screenshots",
                                                  "Bildschirmfotos",
                                                  "Camera Roll",
                                                  "Eigene Aufnahmen",
                                                  "Personal Vault",
                                                  "Persönlicher Tresor",
                                                  "Whiteboards",
                                                  "Microsoft Copilot Chat Files",
                                                  "Freigegebene Dokumente",
                                                  "Shared Documents",
                                                  "General",
                                                  "Allgemein",
                                                  "Forms",
                                                  "Loop"};
    std::set<std::string> s;
    for (std::string_view n : kNames) s.insert(toLower(n));
    return s;
  }();
  return kSet;
}

// Two hash bytes give four hex digits: bytes 0a f3 with kind "Ordner" give "Ordner 0AF3". With
// 65536 possible values, different ids can share a label, so it is for display and not a key.
std::string mbMaskName(std::string_view kind, std::string_view id) {
  std::string hex = hexEncode(sha256(id).substr(0, 2));
  std::transform(hex.begin(), hex.end(), hex.begin(),
                 [](char c) { return c >= 'a' && c <= 'f' ? char(c - 'a' + 'A') : c; });
  std::string out(kind);
  out.append(1, ' ').append(hex);
  return out;
}

// Spaces around the name are ignored for the lookup, but a standard name is returned untrimmed.
std::string mbFolderLabel(std::string_view name, std::string_view id) {
  if (mbStdFolders().count(toLower(trimSpace(name)))) return std::string(name);
  return mbMaskName("Ordner", id);
}

std::string mbMaskFile(std::string_view name, std::string_view id) {
  std::string out = mbMaskName("Datei", id);
  for (size_t i = name.size(); i-- > 0;) {
    if (name[i] == '/') break;
    if (name[i] != '.') continue;
    const std::string ext = toLower(name.substr(i));
    // The size includes the dot, so at most seven bytes may follow it. "Bericht.PDF" adds "
    // (.pdf)", whereas "Nr. 5" adds nothing: the space shows that the dot belongs to the name,
    // which must stay hidden.
    if (ext.size() <= 8 && ext.find_first_of(" /\\") == std::string::npos) {
      out.append(" (").append(ext).append(")");
    }
    break;
  }
  return out;
}

// "/Documents/Projekt/x.docx" keeps "Documents", hashes "Documents/Projekt" for the second label
// and the whole of p for the file. The last element is masked as a file even if it bears a
// standard folder name; an empty path gives "/".
std::string mbMaskPath(std::string_view p) {
  std::string_view rest = p;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  std::vector<std::string> parts = split(rest, "/");
  if (parts.empty()) parts.emplace_back();
  std::string prefix;  // elements 1 to i-1 as they stand, joined
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string& el = parts[i];
    const std::string orig = el;
    if (!el.empty()) {
      if (i + 1 == parts.size()) {
        el = mbMaskFile(el, p);
      } else if (!mbStdFolders().count(toLower(el))) {
        // Hashing the masked parent path along with the name gives folders of the same name under
        // different parents their own labels, while files in one folder still show the same one.
        el = mbMaskName("Ordner", i == 0 ? orig : prefix + "/" + orig);
      }
    }
    prefix = i == 0 ? el : prefix + "/" + el;
  }
  return "/" + prefix;
}

// Records of a kind outside masked, or without a readable kind, come back unchanged. Otherwise a
// copy is edited: the "log" and "files" lists of the result and the top-level warnings; other
// fields pass through as they are.
Json mbMaskJob(const Json& run, const std::set<std::string>& masked) {
  if (!run.is_object()) return run;
  auto kind = run.find("kind");
  if (kind == run.end() || !kind->is_string()) return run;
  const std::string& k = kind->get_ref<const std::string&>();
  if (!masked.count(k)) return run;
  Json out = run;
  if (auto res = out.find("result"); res != out.end() && res->is_object()) {
    for (const char* key : {"log", "files"}) {
      auto list = res->find(key);
      if (list == res->end() || !list->is_array()) continue;
      Json rebuilt = Json::array();
      for (const Json& e : *list) {
        // An entry that is no object is dropped, since it has no keys by which a name in it could
        // be found.
        if (!e.is_object()) continue;
        Json c = e;
        auto path = c.find("path");
        bool keepPath = false;
        // A test restore keeps the path only for a non-empty unitType other than "onedrive"; a
        // missing or wrongly typed one is masked. Name and subject are hidden either way.
        if (k == "testrestore") {
          auto ut = c.find("unitType");
          keepPath = ut != c.end() && ut->is_string() &&
                     !ut->get_ref<const std::string&>().empty() &&
                     ut->get_ref<const std::string&>() != "onedrive";
        }
        if (path != c.end() && path->is_string() && !keepPath) {
          *path = mbMaskPath(path->get_ref<const std::string&>());
        }
        for (const char* hidden : {"name", "subject"}) {
          if (c.contains(hidden)) c[hidden] = "(verborgen)";
        }
        rebuilt.push_back(std::move(c));
      }
      *list = std::move(rebuilt);
    }
  }
  // Warnings are free text that may quote names, so the list shrinks to one notice with the former
  // count: three warnings leave one entry saying "(3)". An empty list stays empty.
  if (auto w = out.find("warnings"); w != out.end() && w->is_array() && !w->empty()) {
    *w = Json::array({"Hinweise mit Datei-/Nachrichtennamen verborgen (" +
                      std::to_string(w->size()) + ") – Einsicht nur mit Freigabe"});
  }
  return out;
}

}  // namespace pelkar
