#pragma once
// The command "import-mails": the mail-based ticket history of a previous system, exported
// as one JSON file, taken over with the server stopped. Customers, contacts and tickets
// become organisations, users and incidents with their mail history and encrypted
// attachments, numbered as the old system numbered them. A ticket whose number is known
// already is skipped, so running the same file again changes nothing.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timeutil.h"

namespace pelkar {

class App;

// ---- the export file, as decoded ----
// Keys are matched without regard to case, unknown ones ignored, absent ones (or null)
// leave their field empty.

struct importCustomer {
  std::string Key;  // what contacts and tickets refer to
  std::string Name, Address, Phone, Email, Domain;
};

struct importContact {
  std::string Name, Email, Customer;
};

struct importFile2 {
  std::string name;  // as the previous system knew it, possibly a Windows path
  std::string path;  // where it lies on this computer now
};

struct importMail {
  std::string dir, from, fromName, to, cc, subject, body;
  Time at;
  std::string internetMessageId, conversationId, mailbox;
  std::vector<importFile2> files;
};

struct importTicket {
  std::string ticketNo;
  int64_t num = 0;  // 1 .. 999,999,999 when given
  std::string title, description;
  Time created;
  std::string status;  // exactly "Closed" closes it
  Time closedAt;
  std::string resolution, customer, contact, conversation, mailbox, dupOf, note;
  std::vector<importMail> mails;
};

struct importFile {
  std::string source;
  Json settings = Json::object();
  std::vector<importCustomer> customers;
  std::vector<importContact> contacts;
  std::vector<importTicket> tickets;
};

// Decodes an export file. Throws Error with the decoder's text for malformed JSON and for a
// value of the wrong kind (a text where a list belongs, a fraction for "num" or one outside
// 1 .. 999,999,999, a time that is no RFC 3339 text), naming where it stands.
importFile decodeImportFile(std::string_view text);

// ---- the import ----

struct importCounters {
  int64_t customers = 0, contacts = 0, tickets = 0, open = 0, closed = 0, mails = 0, files = 0,
          skipped = 0;
};

struct importResult {
  importCounters counts;
  // One line per key of "settings" that was not taken over: "Einstellung nicht übernommen:
  // KEY (REASON)".
  std::vector<std::string> settingsSkipped;
  // One line per attachment path that names something other than a regular file or a
  // folder (a device, a FIFO, a socket): "Anhang nicht übernommen: PATH (keine reguläre
  // Datei: WHAT)". Missing files and folders are left out without a line.
  std::vector<std::string> filesSkipped;
};

// Called between the transaction and the copy of the attachment files; only tests set it.
using ImportBeforeCopy = std::function<void()>;

// The import proper, on an App that holds only the opened store: one write transaction
// for settings, customers, contacts and tickets, then the attachment files in the order
// noted, each streamed into the store piece by piece. Only regular files become
// attachments, judged on the opened file before anything is read; an attachment whose
// name leaves nothing is called "Anhang" ("Anhang (2)", … beside others of that name). Throws Error
// for the first failure; the store is then not to be saved (files copied before the failure stay in
// the data directory, unreferenced).
//
// Settings from the file cannot open the server to other networks, relax its sign-in rules
// or send its mail, backups or credentials elsewhere: those keys are never taken, and keys
// the settings page knows must pass its checks.
importResult importMails(App& app, const importFile& file, const ImportBeforeCopy& hook = {});

// The command: flags "file" (required) and "data" (default defaultDataDir). The file is read
// and decoded before the data directory is touched; the directory is claimed, so a running
// server refuses it. Writes its lines to `out` (the flag parser's to standard error) and
// returns the exit code: 0 on success, 2 without "--file" or for a flag error, 1 for every
// failure, which leaves the database file as it was.
int runImportMails(const std::vector<std::string>& args, std::FILE* out = stdout,
                   const ImportBeforeCopy& hook = {});

}  // namespace pelkar
