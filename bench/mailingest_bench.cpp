// Filing one mail into stores of 5,000 and 50,000 work items with 5 mail-history entries
// each: the intake's write transaction (the duplicate check, the number and conversation
// lookups and the new ticket), beside a plain read walk over the same histories in the same
// run. The intake looks its ticket up in the store's indexes, so it should cost the same at
// both sizes and stay within 5 ms at 50,000, far below the walk.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/tables.h"
#include "bench_support.h"
#include "m365/module.h"
#include "m365sim/module.h"
#include "mail/ingest.h"
#include "mail/module.h"
#include "model/module.h"
#include "server/app.h"
#include "server/module.h"
#include "store/store.h"

using namespace pelkar;

namespace {

struct Figures {
  // In seconds, each the best of several passes; main multiplies by 1e3 to print milliseconds. The
  // entry count is that of a single walk, not a sum over the passes.
  double ingest = 0, walk = 0;
  size_t entries = 0;
};

// Builds a store of its own for this size and times both operations on it. The App lives only
// inside this call, so nothing of one size is still open when the next begins. Each timed intake
// leaves its new ticket in the store, so the walk, which runs second, meets slightly more tickets
// than were filled in here.
Figures measure(const std::string& root, int items) {
  static const Module* const kModules[] = {&modelModule(), &serverModule(), &mailModule(),
                                           &m365Module(), &m365simModule()};
  const std::string dir = root + "/daten-" + std::to_string(items);
  App app(OpenStore(DataDir(dir, MasterKeys{root + "/mk", root + "/uk"})), kModules);
  app.store().Write([&](Tx& tx) {
    Obj org;
    org.ID = "org-1";
    org.Class = "Organisation";
    org.P["tenantDomain"] = "kunde.example";
    tx.Add(std::move(org));
    // Classes alternate and numbers start at 10: i = 4999 becomes an Incident with number 5009,
    // and the highest number at 50,000 items is 50009.
    for (int i = 0; i < items; ++i) {
      Obj o;
      o.ID = "wi-" + std::to_string(i);
      o.Class = i % 2 ? "Incident" : "ServiceRequest";
      o.Num = i + 10;
      o.P["title"] = "Ticket " + std::to_string(i);
      o.P["status"] = "Open";
      o.P["mailConversation"] = "cv-" + std::to_string(i);
      Json thread = Json::array();
      // The five entries of a ticket share its conversation but differ in both message ids: ticket
      // 7 holds 7-0 to 7-4, so no filled-in id occurs twice.
      for (int k = 0; k < 5; ++k) {
        const std::string n = std::to_string(i) + "-" + std::to_string(k);
        thread.push_back(Json{{"dir", "in"},
                              {"from", "kunde@kunde.example"},
                              {"subject", "Mail " + n},
                              {"body", "Text der Mail " + n},
                              {"msgId", "AAMk" + n},
                              {"internetMessageId", "<" + n + "@kunde.example>"},
                              {"conversationId", "cv-" + std::to_string(i)}});
      }
      o.P["mailThread"] = std::move(thread);
      o.Rel["org"] = {"org-1"};
      tx.Add(std::move(o));
    }
  });
  int seq = 0;
  // The counter gives every call fresh ids and a fresh conversation, so a repeated pass is not a
  // duplicate of the one before. The 999999 in the subject lies above every number filled in, and
  // no stored ticket has the conversation cv-new-1, so neither leads to an existing ticket.
  const auto message = [&] {
    ++seq;
    return Json{{"id", "AAMkNEW" + std::to_string(seq)},
                {"subject", "Neue Anfrage [IR 999999]"},
                {"from", {{"emailAddress", {{"name", "Kunde"}, {"address", "neu@kunde.example"}}}}},
                {"body", {{"contentType", "text"}, {"content", "Bitte melden."}}},
                {"conversationId", "cv-new-" + std::to_string(seq)},
                {"internetMessageId", "<new-" + std::to_string(seq) + "@kunde.example>"},
                {"receivedDateTime", "2026-01-05T10:00:00Z"}};
  };
  Figures f;
  // Mode "off": the mark-read call fails at once, so the timing is the transaction's.
  f.ingest = bench::bestSeconds(
      [&] {
        const mailIngestResult r = ingestMail(app, CancelCtx(), "t", "support@example.test",
                                              message(), mailActor, false, "");
        // A mail that joined an existing ticket would be different work from what the figure
        // stands for, so the program stops rather than report it.
        if (!r.Created) std::abort();
      },
      7);
  f.walk = bench::bestSeconds(
      [&] {
        // Reset on every pass, or the count would grow with the number of passes.
        f.entries = 0;
        app.store().Read([&](const Tx& tx) {
          for (const char* cls : {"Incident", "ServiceRequest", "ChangeRequest", "Problem"}) {
            for (const Obj* o : tx.Live(cls)) {
              const auto it = o->P.find("mailThread");
              if (it == o->P.end() || !it->second.is_array()) continue;
              for (const Json& e : it->second) {
                // No entry carries this id. The comparison makes the walk read a field of each
                // entry, and the abort gives its result a use.
                if (e.is_object() && e.value("internetMessageId", "") == "<none>") std::abort();
                ++f.entries;
              }
            }
          }
        });
      },
      7);
  return f;
}

}  // namespace

int main() {
  static const Module* const kModules[] = {&modelModule(), &serverModule(), &mailModule(),
                                           &m365Module(), &m365simModule()};
  initTables(kModules);
  // The process id keeps two runs at the same time out of each other's directories.
  const std::string root = "/tmp/pelkar-mailingest-bench-" + std::to_string(getpid());
  std::filesystem::create_directories(root);
  setenv("PELKAR_MACHINE_KEY_FILE", (root + "/mk").c_str(), 1);
  setenv("PELKAR_USER_KEY_FILE", (root + "/uk").c_str(), 1);
  const Figures small = measure(root, 5000);
  const Figures large = measure(root, 50000);
  for (const auto& [items, f] : {std::pair{5000, small}, std::pair{50000, large}}) {
    std::printf(
        "ingestMail (one new ticket, %d items x 5 entries): %.3f ms; plain walk of the same "
        "histories (%zu entries): %.1f ms; intake / walk: %.3f\n",
        items, f.ingest * 1e3, f.entries, f.walk * 1e3, f.ingest / f.walk);
  }
  // A ratio near 1 means the intake does not depend on the store's size; a linear search would
  // come near 10. The target is printed for the reader and does not change the exit code.
  std::printf(
      "ingestMail at 50,000 / at 5,000 items: %.2f; at 50,000: %.3f ms "
      "(target <= 5 ms)\n",
      large.ingest / small.ingest, large.ingest * 1e3);
  std::filesystem::remove_all(root);
  return 0;
}
