/*
 * Rebuilds stored mail from the repository for a caller that already holds a snapshot. The content
 * list is loaded first; a selection then narrows it to message records, and each record is turned
 * back into bytes by reading its chunks, rejoining its parts and comparing the hash.
 */
#include "m365backup/mail/read.h"

#include <set>

#include "base/crypto.h"
#include "base/error.h"
#include "m365backup/repository/mime_split.h"
#include "m365backup/repository/repo.h"
#include "m365backup/service/drive.h"

namespace pelkar {

namespace {

// Wraps bare chunk ids in a file record so that ReadFile can stream them; the whole content ends
// up in memory.
std::string readChunks(mbRepo& repo, const CancelCtx& ctx, const std::vector<std::string>& ids) {
  mbItem f;
  f.Chunks = ids;
  std::string out;
  ReadFile(repo, ctx, f, [&out](std::string_view d) { out.append(d); });
  return out;
}

}  // namespace

mbMailTree MailTree(mbRepo& repo, const CancelCtx& ctx, const mbSnapshot& snap) {
  if (snap.Kind != "mailbox") throw Error("kein Postfach-Stand");
  Json tree;
  repo.GetJSON(ctx, snap.Tree, tree);
  return mbReadMailTree(tree);
}

std::string MailRaw(mbRepo& repo, const CancelCtx& ctx, const mbMailItem& it) {
  if (it.Chunks.empty()) throw Error("Inhalt (noch) nicht gesichert");
  std::string raw = readChunks(repo, ctx, it.Chunks);
  if (!it.Parts.empty()) {
    // mbMimeJoin gets the parts and their contents as two parallel lists, so decoded must keep the
    // order of it.Parts.
    std::vector<std::string> decoded;
    decoded.reserve(it.Parts.size());
    for (const mbMimePart& p : it.Parts) decoded.push_back(readChunks(repo, ctx, p.Chunks));
    raw = mbMimeJoin(raw, it.Parts, decoded);
  }
  if (!it.SHA.empty() && sha256Hex(raw) != it.SHA) {
    throw Error("Prüfsumme der Nachricht stimmt nicht");
  }
  return raw;
}

mbMailSelection mbMailSelect(const mbMailTree& tree, const std::vector<std::string>& messageIDs,
                             const std::vector<std::string>& folderIDs) {
  mbMailSelection sel;
  std::set<std::string> folders;
  for (const std::string& id : folderIDs) {
    if (id == "__all") {
      for (const mbMailFolder& f : tree.Folders) folders.insert(f.ID);
      sel.calendar = sel.contacts = true;
    } else if (id == "__calendar") {
      sel.calendar = true;
    } else if (id == "__contacts") {
      sel.contacts = true;
    } else {
      folders.insert(id);
    }
  }
  // Parents may be listed after their children, so passes repeat until nothing joins.
  for (bool added = true; added;) {
    // With C below B below A, listed in that order, and A selected, the first pass adds B, the
    // second C, and the third finds nothing and ends. A cycle of parents ends too, since a folder
    // joins once.
    added = false;
    for (const mbMailFolder& f : tree.Folders) {
      if (folders.count(f.Parent) && !folders.count(f.ID)) {
        folders.insert(f.ID);
        added = true;
      }
    }
  }
  const std::set<std::string> ids(messageIDs.begin(), messageIDs.end());
  for (const mbMailItem& it : tree.Items) {
    if (ids.count(it.ID) || folders.count(it.Folder)) sel.items.push_back(it);
  }
  return sel;
}

}  // namespace pelkar
