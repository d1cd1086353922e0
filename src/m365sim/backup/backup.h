#pragma once
// What the backup service reads and restores into when it runs against the simulator: per
// tenant, generated OneDrive and site drives, one backup mailbox per user, archive mailboxes,
// the log of restored items and the import sessions. Everything is made on first use and
// then only grows. Runs with the simulator's mutex held.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "m365sim/core/routing.h"

namespace pelkar {

struct simBkFile {
  std::string ID;
  std::string Parent;  // empty only for the root
  std::string Name;
  bool Folder = false;
  std::string Data;
  std::string Mod;  // RFC 3339; empty for the generated root
  int64_t Seq = 0;  // the tenant's `seq` at its creation or last change; 0 when generated
  int64_t Rev = 0;  // how often its content was replaced; part of its content tag
};

// What a deleted drive item leaves, so that the drive's delta can report it.
struct simBkGone {
  std::string ID;
  std::string Parent;
  std::string Name;
  int64_t Seq = 0;  // the tenant's `seq` at the deletion
};

struct simBkFolder {
  std::string ID;
  std::string Name;
  std::string Parent;  // empty at top level
  std::string Well;    // well-known name in lower case, or empty
  bool Hidden = false;
};

struct simBkMsg {
  std::string ID;
  std::string Folder;
  std::string Subject;
  std::string From;
  std::string FromName;
  std::string To;  // addresses separated by commas
  std::string Body;
  bool HTML = false;  // the HTML part carries a tracking image and a script
  Time Date;
  std::string Att;  // the one PDF attachment's file name, or empty
  bool Draft = false;
  bool Read = false;
  int64_t Seq = 0;
  std::string Raw;  // the MIME text of an imported message
};

struct simBkBox {
  std::vector<simBkFolder> Folders;
  std::vector<simBkMsg> Msgs;  // creation order
  simList Contacts;
  int64_t Seq = 0;  // the message delta is ordered and resumed by it
  int64_t Imports = 0;
};

// An import URL's pre-authentication: whoever holds the URL may post into that one mailbox
// until it expires.
struct simBkImport {
  std::string mailbox;
  Time expires;
};

// A drive upload session: the parts arrive in order at its URL, and the item appears below
// `parent` when the last byte of the announced size has come.
struct simBkUpload {
  std::string drive;
  std::string parent;
  std::string name;
  std::string mod;    // lastModifiedDateTime asked for at the session's start; may be empty
  int64_t size = -1;  // announced by the first part's Content-Range
  std::string data;   // bytes received so far
  std::string token;
  Time expires;
};

struct simBkTenant {
  std::map<std::string, std::vector<simBkFile>, std::less<>> drives;
  std::map<std::string, std::vector<simBkGone>, std::less<>> gone;  // by drive id
  std::map<std::string, simBkBox, std::less<>> boxes;               // by user id
  std::map<std::string, simBkBox, std::less<>> archive;             // by archive mailbox id
  simList imported;
  std::map<std::string, simBkImport, std::less<>> imports;  // by URL token
  std::map<std::string, simBkUpload, std::less<>> uploads;  // drive upload sessions by id
  // Numbers every generated or created item of the tenant and orders the drives' changes: a
  // drive's delta token is the value it had when the token was issued.
  int64_t seq = 0;

  // The drive's items, root first; generated on the first call for the id.
  std::vector<simBkFile>& drive(const msSim& sim, const simTenant& t, const std::string& id);
  // The user's backup mailbox; generated on the first call for the id.
  simBkBox& box(const msSim& sim, const simTenant& t, const std::string& userId);
  // The archive mailbox; generated on the first call for the id.
  simBkBox& archiveBox(const std::string& id);
};

// The tenant's backup data, created when missing.
simBkTenant& simBkOf(simTenant& t);

// Exactly `n` bytes of filler naming `name` and `id`.
std::string simBkContent(std::string_view name, std::string_view id, size_t n);
Json simBkItemJSON(const simBkFile& f);
Json simBkMsgJSON(const simBkMsg& m);
std::string simBkMIME(const simBkMsg& m);
// Standard base64 in lines of 76 characters joined by CR LF, none after the last.
std::string simB64Lines(std::string_view bytes);

bool graphBackup(msSim& sim, ResponseWriter& w, Request& r, simTenant& t, const simSegments& segs,
                 const Json& body);

}  // namespace pelkar
