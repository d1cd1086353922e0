// The administrator's two heavy reads against their floors, measured in the same run:
//   securityChecks over 100,000 security-log lines and 2,000 attachment files vs. what any
//   check of the same data must do: per line base64 decoding, AES-256-GCM opening and a
//   SHA-256 of the line; per file an open and an 8-byte read              target <= 1.5
//   the full export of 100,000 objects (GET /api/export's document) vs. the store's save
//   serialisation of the same document                                    target <= 1.5
// The data directory lies in /dev/shm where there is one, so that the figures show the
// program's own cost rather than the disk's.
//
//   bench_security
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "admin/outbox_export.h"
#include "admin/security.h"
#include "auth/seclog.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/tables.h"
#include "bench_support.h"
#include "model/module.h"
#include "server/access.h"
#include "server/app.h"
#include "server/module.h"
#include "store/crypt.h"
#include "store/document.h"
#include "store/store.h"

namespace {

using namespace pelkar;
using bench::bestSeconds;

constexpr int kLines = 100000;
constexpr int kFiles = 2000;
constexpr int kObjects = 100000;

const char* const kEvents[] = {"login", "login.fail", "export", "settings.change", "object.change"};
const char* const kWords[] = {"Drucker",  "Netzwerk", "Anmeldung", "Outlook", "VPN",
                              "Laufwerk", "Freigabe", "Kennwort",  "Server",  "Büro"};

// Gives n words with n - 1 spaces between them, or an empty string for n = 0. Each word takes one
// draw from the caller's generator, which all the fill functions share, so an added draw shifts
// the data made after it.
std::string words(std::mt19937& rng, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += kWords[rng() % std::size(kWords)];
  }
  return s;
}

void fillLog(SecLog& log, std::mt19937& rng) {
  for (int i = 0; i < kLines; ++i) {
    SecEvent e;
    e.User = "Analyst " + std::to_string(rng() % 40);
    // Drawn apart from the name, so "Analyst 3" may carry the ID "u17"; the log's lines are not
    // consistent users.
    e.UserID = "u" + std::to_string(rng() % 40);
    e.IP = "192.168.10." + std::to_string(rng() % 250);
    e.Event = kEvents[rng() % std::size(kEvents)];
    e.Detail = words(rng, 4);
    e.OK = rng() % 10 != 0;
    log.add(std::move(e));
  }
}

void fillAttachments(const std::string& root, std::mt19937& rng) {
  for (int i = 0; i < kFiles; ++i) {
    // Spreads the files over 64 subfolders: with 2,000 files, folders 0 to 15 hold 32 each and the
    // rest 31.
    const std::string dir = root + "/" + std::to_string(i % 64);
    std::filesystem::create_directories(dir);
    std::string body = "PLKENC1\n";
    // The length is that of the whole file, 4,096 to 12,287 bytes. resize keeps the 8-byte marker
    // and fills the rest with one repeated byte, so these are no real encrypted files: only their
    // first 8 bytes, as many as floorPass reads, have the right form.
    body.resize(4096 + rng() % 8192, char(rng()));
    std::ofstream(dir + "/a" + std::to_string(i), std::ios::binary) << body;
  }
}

// What a check of the log and the attachment folder cannot do without.
int64_t floorPass(const SecLog& log, std::string_view key, const std::string& attachments) {
  // Takes something from every result, so that the work can't be dropped as unused.
  int64_t sink = 0;
  for (const std::string& name : log.files()) {
    for (const std::string& line : readLines(log.dir() + "/" + name).lines) {
      const std::optional<std::string> sealed = base64Decode(line);
      sink += int64_t(gcmOpen(key, *sealed, kSecLogPurpose).size());
      // The hash covers the line as it is stored, still in base64, not the opened text.
      sink += sha256Hex(line)[0];
    }
  }
  namespace fs = std::filesystem;
  for (const auto& entry : fs::recursive_directory_iterator(attachments)) {
    // The recursive walk also yields the subfolders themselves, which are not to be opened.
    if (!entry.is_regular_file()) continue;
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    char head[8];
    sink += ::read(fd, head, sizeof head);
    ::close(fd);
  }
  return sink;
}

Obj workItem(std::mt19937& rng, int64_t num) {
  Obj o;
  o.Class = num % 5 == 0 ? "ServiceRequest" : "Incident";
  o.Num = num;
  // Counted from a fixed moment and spread over about 347 days, so the item's times don't depend
  // on the day of the run. The other times in the item are offsets from this one.
  o.Created = Time::fromUnix(1700000000 + int64_t(rng() % 30000000));
  o.Modified = o.Created.add(std::chrono::hours(3));
  o.CreatedBy = "u" + std::to_string(rng() % 40);
  o.P["title"] = words(rng, 6);
  o.P["description"] = words(rng, 40);
  o.P["status"] = "InProgress";
  o.P["priority"] = double(rng() % 9 + 1);
  o.P["ticketNo"] = "IR" + std::to_string(100000 + num);
  o.SetT("targetResolution", o.Created.add(std::chrono::hours(8)));
  // These IDs are made up: main adds no customers or users to go with them, so the relations serve
  // as strings of realistic shape and can't be resolved to objects added here.
  o.Rel["org"] = {"org" + std::to_string(rng() % 200)};
  o.Rel["assignedTo"] = {"u" + std::to_string(rng() % 40)};
  for (int i = 0; i < 3; ++i) {
    // Three history entries at 0, 10 and 20 minutes after creation, all with the same status
    // change; they are there for their bulk.
    Hist h{o.Created.add(std::chrono::minutes(10 * i)), "Anna Technikerin", "", {}};
    h.Changes.push_back({"status", "Open", "InProgress"});
    o.History.push_back(std::move(h));
  }
  o.Log.push_back(LogEntry{"l" + std::to_string(num), o.Created, "Anna Technikerin", "u1",
                           "analyst", words(rng, 25), false, 15});
  return o;
}

}  // namespace

int main() {
  const Module* modules[] = {&modelModule(), &serverModule(), &securityModule()};
  initTables(modules);
  const std::string root = bench::scratchDir("security");
  // Has to be set before MasterKeys::fromEnvironment() runs below; later would be too late for the
  // store's keys.
  setenv("PELKAR_USER_KEY_FILE", (root + "/user/.user-key").c_str(), 1);
  std::printf("security benchmark (data directory in %s)\n", root.c_str());

  std::mt19937 rng{7};
  App app(OpenStore(DataDir(root + "/daten", MasterKeys::fromEnvironment())), modules);
  SecLog& log = *secLog(app);
  fillLog(log, rng);
  const std::string attachments = app.store().dataDir().file("anhaenge");
  fillAttachments(attachments, rng);
  // Derived for the same purpose that floorPass hands to gcmOpen, and outside the timed part, so
  // the floor doesn't pay for the derivation.
  const std::string logKey = subKey(app.store().key(), kSecLogPurpose);

  size_t checks = 0;
  // Timed before the 100,000 objects are added, so the checks run on a store without them and
  // their time is set against log and files alone.
  const double tChecks = bestSeconds([&] { checks = securityChecks(app).size(); }, 3);
  int64_t sink = 0;
  const double tFloor = bestSeconds([&] { sink += floorPass(log, logKey, attachments); }, 3);
  std::printf("  securityChecks (%zu checks), %d log lines, %d files: %8.1f ms\n", checks, kLines,
              kFiles, tChecks * 1e3);
  std::printf("  floor (base64 + AES-GCM + SHA-256 per line, open + read per file): %8.1f ms\n",
              tFloor * 1e3);
  std::printf("  ratio %.2f (target <= 1.5)\n", tChecks / tFloor);

  // All objects go in by one transaction, after the first comparison and before the second.
  // NextNum gives each its number, which in turn decides its class and ticket number.
  app.store().Write([&](Tx& tx) {
    for (int i = 0; i < kObjects; ++i) tx.Add(workItem(rng, tx.NextNum()));
    tx.Settings()["smtpHost"] = "mail.example.test";
    tx.Settings()["smtpPass"] = "geheim";
  });
  size_t exported = 0, saved = 0;
  const double tExport = bestSeconds([&] { exported = exportDocument(app).size(); }, 3);
  const double tSave = bestSeconds(
      [&] {
        // A new string per run, so each run also pays for growing it, as a first serialisation
        // would. The store's Save isn't called, so writing the file is not in this figure.
        std::string out;
        app.store().Read([&](const Tx& tx) { encodeData(tx.D(), out); });
        saved = out.size();
      },
      3);
  // The byte counts stand beside the times because the two documents need not be equally long,
  // which matters when reading the ratio.
  std::printf("  export of %d objects: %8.1f ms (%zu bytes)\n", kObjects, tExport * 1e3, exported);
  std::printf("  save serialisation of the same document: %8.1f ms (%zu bytes)\n", tSave * 1e3,
              saved);
  std::printf("  ratio %.2f (target <= 1.5)\n", tExport / tSave);

  std::filesystem::remove_all(root);
  return sink == 42 ? 1 : 0;  // keeps the floor from being optimised away
}
