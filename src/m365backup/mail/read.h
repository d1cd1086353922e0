#pragma once
// The reading side of the "mailbox" snapshots: the content list, one message's exact bytes
// proved against the SHA-256 taken at backup time, and the expansion of a selection of
// messages and folders (with the pseudo folders of calendar and contacts) into messages.
//
// Nothing here keeps state; any number of threads may read one repository at once.

#include <string>
#include <vector>

#include "base/cancel.h"
#include "m365backup/mail/model.h"

namespace pelkar {

class mbRepo;
struct mbSnapshot;

// "kein Postfach-Stand" for a snapshot of another kind; read and decoding errors pass
// through.
mbMailTree MailTree(mbRepo& repo, const CancelCtx& ctx, const mbSnapshot& snap);
// The message as received (RFC 5322 text, or the opaque stream of an exported item).
// "Inhalt (noch) nicht gesichert" when no content was stored, "Prüfsumme der Nachricht stimmt
// nicht" when the rebuilt bytes differ from the record's SHA; read and join errors pass
// through. A record without SHA is returned unchecked.
std::string MailRaw(mbRepo& repo, const CancelCtx& ctx, const mbMailItem& it);

struct mbMailSelection {
  std::vector<mbMailItem> items;  // in the tree's order, each once
  bool calendar = false;
  bool contacts = false;
};
// Folder ids select their folder and every folder below it; "__all" selects everything,
// "__calendar" and "__contacts" only set their flag. Ids that match nothing select nothing.
mbMailSelection mbMailSelect(const mbMailTree& tree, const std::vector<std::string>& messageIDs,
                             const std::vector<std::string>& folderIDs);

}  // namespace pelkar
