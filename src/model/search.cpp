#include "model/search.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/text.h"
#include "model/classes.h"
#include "model/criteria.h"
#include "model/history.h"
#include "store/store.h"

namespace pelkar {

namespace {

constexpr std::string_view kSearchIndex = "search";

// The text properties the search reads, in the order it tries them.
constexpr std::string_view kSearchProps[] = {
    "description", "displayName",  "title",    "email",  "userName",
    "ipAddress",   "serialNumber", "keywords", "source", "path"};
// The relations whose objects' names the search reads.
constexpr std::string_view kSearchRels[] = {"assignedTo", "affectedUser", "org", "computer"};

// An object's texts in the index: its display name first (the part a related object's search
// reads), then, for a searchable class, the display id, the text properties, and the display id
// case-folded where that differs from its lower-cased form (for the comparison ignoring case).
void searchTexts(const Obj& o, std::vector<std::string>& texts) {
  texts.push_back(toLower(displayName(&o)));
  if (!searchableClass(o.Class)) return;
  const std::string id = displayID(o);
  texts.push_back(toLower(id));
  for (std::string_view k : kSearchProps) {
    auto it = o.P.find(k);
    if (it != o.P.end() && it->second.is_string())
      texts.push_back(toLower(it->second.get_ref<const std::string&>()));
  }
  if (std::string folded = caseFoldKey(id); folded != texts[1]) texts.push_back(std::move(folded));
}

}  // namespace

bool searchableClass(std::string_view cls) {
  if (cls == "Alert") return false;
  if (cls == "KnowledgeArticle") return true;
  const Class* c = classByName(cls);
  return c && (c->kind == "workitem" || c->kind == "ci");
}

bool searchTextHit(const Tx& tx, const Obj& o, std::string_view q) {
  auto has = [q](std::string_view text) { return toLower(text).find(q) != std::string::npos; };
  if (has(displayName(&o)) || has(displayID(o))) return true;
  for (std::string_view k : kSearchProps) {
    auto it = o.P.find(k);
    if (it != o.P.end() && it->second.is_string() &&
        has(it->second.get_ref<const std::string&>())) {
      return true;
    }
  }
  for (std::string_view rel : kSearchRels) {
    if (o.Rel.find(rel) == o.Rel.end()) continue;
    if (has(fieldLabelValue(o, rel, &tx))) return true;
  }
  return false;
}

void indexSearchTexts(Store& store) {
  store.indexGrams(kSearchIndex, searchTexts);
}

std::optional<std::vector<const Obj*>> searchCandidates(const Tx& tx, std::string_view q,
                                                        size_t budget) {
  // A text with a comma may lie across the ", " between two related names, in no name alone.
  if (q.find(',') != std::string_view::npos) return std::nullopt;
  // The display id is compared ignoring case: its folded form holds the folded text.
  const std::string folded = caseFoldKey(q);
  const bool foldedToo = folded != q;
  for (std::string_view needle : {q, std::string_view(folded)}) {
    if (needle != q && !foldedToo) continue;
    if (needle.size() < 3) return std::nullopt;
    std::optional<size_t> cost = tx.CostContaining(kSearchIndex, needle);
    if (!cost || *cost > budget) return std::nullopt;
  }
  std::vector<const Obj*> found;
  bool over = false;
  tx.EachContaining(kSearchIndex, q, [&](const Obj& o, std::string_view name) {
    found.push_back(&o);
    // Whose name holds the text: the objects related to it through the relations the search
    // reads hold it in their names of related objects.
    if (name.find(q) != std::string_view::npos) {
      size_t more = 0;
      for (std::string_view rel : kSearchRels) more += tx.AllReferrersCount(rel, o.ID);
      // A name that thousands of objects point to (a large customer's) is counted first.
      if (found.size() + more > budget) {
        over = true;
        return false;
      }
      for (std::string_view rel : kSearchRels) {
        for (const Obj* r : tx.AllReferrers(rel, o.ID)) found.push_back(r);
      }
    }
    over = found.size() > budget;
    return !over;
  });
  if (over) return std::nullopt;
  if (foldedToo) {
    tx.EachContaining(kSearchIndex, folded, [&](const Obj& o, std::string_view) {
      found.push_back(&o);
      return true;
    });
  }
  std::vector<std::pair<std::string_view, const Obj*>> keyed;
  keyed.reserve(found.size());
  for (const Obj* o : found) keyed.emplace_back(tx.KeyOf(*o), o);
  std::sort(keyed.begin(), keyed.end());
  keyed.erase(std::unique(keyed.begin(), keyed.end()), keyed.end());
  found.clear();
  for (const auto& [key, o] : keyed) found.push_back(o);
  return found;
}

}  // namespace pelkar
