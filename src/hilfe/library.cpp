/*
 * Turns the embedded markup files into helpArt values and keeps a copy of them in the store as
 * knowledge articles. seedHelpLibrary drives the work: loadHelpLib parses and sorts the files,
 * then seedHelpArticles matches them to stored objects through the property helpKey inside one
 * write transaction. Two hashes kept on the object decide what happens to it. helpHash tells
 * whether the program's article differs from the one last written, helpBodyHash whether the
 * end-user text is still the one last written. Both must be rewritten together with the text, or
 * the next start would judge by stale values.
 */
#include "hilfe/library.h"

#include <algorithm>
#include <map>

#include "base/crypto.h"
#include "base/http/files.h"
#include "helpfiles/help_files.h"
#include "model/create.h"
#include "model/history.h"
#include "server/app.h"
#include "store/store.h"

namespace pelkar {
namespace {

constexpr std::string_view kFolder = "hilfe";
constexpr std::string_view kClass = "KnowledgeArticle";

std::string_view trimWS(std::string_view s) {
  const auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Dropping the byte-order mark and the CR of each CR LF here lets parseHelpArt search for plain LF
// markers. A CR without a following LF stays in the text.
std::string normalise(std::string_view file) {
  if (file.starts_with("\xEF\xBB\xBF")) file.remove_prefix(3);
  std::string out;
  out.reserve(file.size());
  for (size_t i = 0; i < file.size(); ++i) {
    if (file[i] == '\r' && i + 1 < file.size() && file[i + 1] == '\n') continue;
    out += file[i];
  }
  return out;
}

}  // namespace

bool parseHelpArt(std::string_view file, helpArt& out) {
  const std::string text = normalise(file);
  if (!std::string_view(text).starts_with("---\n")) return false;
  // The opening line's LF also starts the search, so an empty header closes at once.
  const size_t close = text.find("\n---\n", 3);
  if (close == std::string::npos) return false;
  helpArt a;
  // For "---\nkey: a\n---\n" close is 10, and head is the 7 characters "key: a\n" from offset 4.
  // For the empty header "---\n---\n" close is 3 and head has length 0.
  std::string_view head(text.data() + 4, close > 3 ? close - 3 : 0);
  while (!head.empty()) {
    const size_t nl = head.find('\n');
    const std::string_view line = head.substr(0, nl);
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
    // Only the first colon splits, so "title: VPN: Start" gives the title "VPN: Start". Lines
    // without a colon and unknown names are skipped, and a repeated name keeps its last value.
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trimWS(line.substr(0, colon));
    const std::string value(trimWS(line.substr(colon + 1)));
    if (name == "key")
      a.Key = value;
    else if (name == "title")
      a.Title = value;
    else if (name == "desc")
      a.Desc = value;
    else if (name == "category")
      a.Category = value;
    else if (name == "keywords")
      a.Keywords = value;
  }
  a.Body = std::string(trimWS(std::string_view(text).substr(close + 5)));
  if (a.Key.empty() || a.Title.empty()) return false;
  // Assigned only after the key and title check, so the caller's value is untouched when the
  // answer is false.
  out = std::move(a);
  return true;
}

std::vector<helpArt> loadHelpLib(const FileSet& files) {
  std::vector<helpArt> arts;
  if (!files.isDir(kFolder)) return arts;
  for (const std::string& name : files.list(kFolder)) {
    if (!name.ends_with(".md")) continue;
    const FileSet::File* f = files.find(std::string(kFolder) + "/" + name);
    helpArt a;
    if (f && parseHelpArt(f->data, a)) arts.push_back(std::move(a));
  }
  std::sort(arts.begin(), arts.end(),
            [](const helpArt& x, const helpArt& y) { return x.Key < y.Key; });
  return arts;
}

std::vector<helpArt> loadHelpLib() {
  return loadHelpLib(*helpFiles());
}

std::string shortHash(std::string_view text) {
  return sha256Hex(text).substr(0, 16);
}

std::string helpHashOf(const helpArt& a) {
  // Title "ab" with desc "c" joins to "ab\0c", title "a" with desc "bc" to "a\0bc"; without the
  // NUL both would hash alike.
  std::string joined = a.Title;
  joined += '\0';
  joined += a.Desc;
  joined += '\0';
  joined += a.Body;
  return shortHash(joined);
}

void seedHelpArticles(Tx& tx, const std::vector<helpArt>& arts) {
  // Of several objects with one key the newest counts, as everywhere else keys are looked
  // up; deleted ones take part, so that a deleted article is not created again.
  std::map<std::string, const Obj*, std::less<>> byKey;
  // Objects without a non-empty string in helpKey are passed over, so an article written by hand
  // is not taken for a library one, even under the same title.
  tx.EachOfClassAfter(kClass, "", [&](const Obj& o) {
    const auto it = o.P.find("helpKey");
    if (it == o.P.end() || !it->second.is_string()) return true;
    const std::string key = it->second.get<std::string>();
    if (key.empty()) return true;
    const Obj*& slot = byKey[key];
    // The ID breaks a tie between equal creation times, so the choice does not depend on the order
    // of the visit.
    if (!slot || std::tie(slot->Created, slot->ID) < std::tie(o.Created, o.ID)) slot = &o;
    return true;
  });

  for (const helpArt& a : arts) {
    const std::string hash = helpHashOf(a);
    const std::string bodyHash = shortHash(a.Body);
    if (const auto found = byKey.find(a.Key); found != byKey.end()) {
      const Obj* o = found->second;
      if (o->Deleted) continue;
      const auto stored = o->P.find("helpHash");
      // Category and keywords are not part of this hash; new values for them reach an existing
      // article only along with a change of title, desc or body.
      if (stored != o->P.end() && stored->second.is_string() && stored->second == hash) continue;
      const auto body = o->P.find("helpBodyHash");
      if (body == o->P.end() || !body->second.is_string()) continue;
      // A mismatch means that the end-user text was edited since it was last seeded. An editor who
      // restores that text exactly brings the article back under the updates.
      if (body->second.get<std::string>() != shortHash(o->S("endUserContent"))) continue;
      // Written in place: the article stays as unmodified as it was, and nothing of an
      // editor's workflow fires for a text nobody touched.
      Obj* m = tx.Mut(o);
      m->P["title"] = a.Title;
      m->P["description"] = a.Desc;
      m->P["endUserContent"] = a.Body;
      m->P["keywords"] = a.Keywords;
      m->P["category"] = a.Category;
      m->P["helpHash"] = hash;
      m->P["helpBodyHash"] = bodyHash;
      addHist(tx, *m, helpLibraryActor, "Aus der Hilfe-Bibliothek aktualisiert", {});
      continue;
    }
    Props props;
    props["title"] = a.Title;
    props["description"] = a.Desc;
    props["category"] = a.Category;
    props["keywords"] = a.Keywords;
    props["endUserContent"] = a.Body;
    props["helpKey"] = a.Key;
    props["helpHash"] = hash;
    props["helpBodyHash"] = bodyHash;
    props["status"] = "published";
    props["language"] = "de";
    props["analystContent"] = std::string(kHelpAnalystContent);
    // A create that fails half-way leaves nothing behind; the next start tries again.
    try {
      tx.Savepoint([&] {
        // Entering the new object here makes a second library entry with the same key take the
        // update path instead of creating a twin.
        if (Obj* made = createObject(tx, kClass, props, {}, helpLibraryActor)) byKey[a.Key] = made;
      });
    } catch (const std::exception&) {
    }
  }
}

void seedHelpLibrary(App& app) {
  const std::vector<helpArt> arts = loadHelpLib();
  if (arts.empty()) return;
  try {
    app.store().Write([&](Tx& tx) { seedHelpArticles(tx, arts); });
  } catch (const std::exception&) {
  }
}

}  // namespace pelkar
