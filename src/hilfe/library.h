#pragma once
// The help library: short articles for the customers' employees, shipped inside the
// executable as one markup file per article, and their copy in the store as knowledge
// articles. The copy follows newer program versions only while nobody has touched the
// end-user text, so an editor's work is never overwritten.

#include <string>
#include <string_view>
#include <vector>

#include "model/actors.h"

namespace pelkar {

class App;
class FileSet;
class Tx;

// One parsed article; all fields as written in the file.
struct helpArt {
  std::string Key;  // stable identity, also the file name without ".md"
  std::string Title;
  std::string Desc;      // one-line summary
  std::string Category;  // an item id of the list "KnowledgeCategory"
  std::string Keywords;  // comma-separated, lower case
  std::string Body;      // help markup
};

// Who the library's changes are recorded for.
inline const Actor helpLibraryActor{"", "Hilfe-Bibliothek"};

// The text every seeded article carries for the technicians.
inline constexpr std::string_view kHelpAnalystContent =
    "Aus der Hilfe-Bibliothek von Pelkar. Wird bei neuen Programmversionen automatisch "
    "aktualisiert, solange der Endbenutzerinhalt nicht geändert wurde.";

// Parses one article file. False when the text is not an article: the header must open
// the text ("---" LF, after an optional byte-order mark) and be closed by a line "---",
// and key and title must not be empty. CR LF counts as LF.
bool parseHelpArt(std::string_view file, helpArt& out);

// Every article of the folder "hilfe" of `files`, sorted by key in byte order; files that
// are not articles are skipped. The one-argument form reads the program's own library.
std::vector<helpArt> loadHelpLib(const FileSet& files);
std::vector<helpArt> loadHelpLib();

// The first 8 bytes of the SHA-256 digest of `text` as 16 lower-case hex digits.
std::string shortHash(std::string_view text);
// The hash that tells whether the program's article changed: title, desc and body
// separated by NUL, so text cannot move between the fields unnoticed.
std::string helpHashOf(const helpArt& a);

// Brings the store's knowledge articles up to the library inside the caller's write
// transaction: creates what is missing, updates what is unedited and behind, leaves edited
// and deleted articles alone. Never throws for a single article.
void seedHelpArticles(Tx& tx, const std::vector<helpArt>& arts);

// Loads the library and seeds it in one write transaction; nothing happens for an empty
// library and no error leaves. The caller saves.
void seedHelpLibrary(App& app);

}  // namespace pelkar
