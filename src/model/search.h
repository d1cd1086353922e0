#pragma once
// The console's free-text search: which objects it looks at, when an object holds a text, and
// the store's index of the searched texts (lower-cased once, when an object is written) that
// finds the few objects a text can be in without a look at every object of the store.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "store/obj.h"

namespace pelkar {

class Store;
class Tx;

// Whether the global search looks at objects of the class: work items, configuration items and
// knowledge articles; alerts never.
bool searchableClass(std::string_view cls);

// Whether the free text (lower-cased) occurs, as a substring after lower-casing, in the object's
// display name or display id, in one of its text properties "description", "displayName",
// "title", "email", "userName", "ipAddress", "serialNumber", "keywords", "source", "path", or in
// the display names of the objects related through "assignedTo", "affectedUser", "org" or
// "computer" (joined by ", ").
bool searchTextHit(const Tx& tx, const Obj& o, std::string_view lowerText);

// Keeps the texts searchTextHit reads indexed in the store, lower-cased (Store::indexGrams):
// every object's display name, and of the searchable classes also the other texts and the
// display id in its case-folded form. Call once, outside every transaction.
void indexSearchTexts(Store& store);

// The objects, deleted and unsearchable ones too, among which are all that searchTextHit finds
// for the text or whose display id equals it ignoring case, in the document's key order (as
// Tx::EachAfter walks them): a few more than those, not every object of the store. Nullopt when
// the index cannot tell them in a look at at most `budget` objects (a text shorter than three
// bytes, one with a comma, which may span the names of two related objects, a text that
// thousands of objects hold, a store without the index): the caller then walks the store.
std::optional<std::vector<const Obj*>> searchCandidates(const Tx& tx, std::string_view lowerText,
                                                        size_t budget);

}  // namespace pelkar
