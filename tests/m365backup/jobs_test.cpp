/*
 * Runs backup jobs through a service built on a temporary data directory and checks what they
 * leave behind: status, warnings, run records, the audit chain and the table of registered
 * workloads. Most tests set up a fixture with customer 4711, start a small lambda as the workload,
 * wait for the runner thread and then read either the job's snapshot or the encrypted file on
 * disk. State inside a job is shared with its runner thread, so workloads touch warnings and
 * results under the job's mutex, and assertions on the end state follow the wait. The later tests
 * swap registrations in and out, first through a global switch, then by editing the service's own
 * registry, and finish with the command-line run.
 */
#include "m365backup/service/jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "base/fs.h"
#include "m365backup/module.h"
#include "m365backup/service/privacy.h"
#include "m365backup/service/process.h"
#include "m365backup/service/stats.h"
#include "mb_service_fixture.h"
#include "mb_test.h"
#include "support/fault_fs.h"
#include "support/run_tool.h"
#include "support/scoped_tz.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

using testing::errorOf;
using testing::Gate;
using testing::localAt;
using testing::ServiceFixture;

// Reads the list back from disk instead of from memory, oldest record first. It returns by value,
// so callers copy an element out of it within the same expression, as with back().
Json runRecords(mbService& svc, const std::string& customer) {
  return svc.readEncJson(customer, "laeufe.enc");
}

// Runs one job of `kind` to its end and returns its final snapshot.
Json runToEnd(ServiceFixture& f, const std::string& kind, mbWorkload w,
              Json opts = Json::object()) {
  // Options and workload are moved into the job, whose handle outlives the run. The snapshot is
  // taken only after the wait, because status, result and finish time are not final before that.
  auto job = f.svc->startJob("4711", kind, std::move(opts), std::move(w));
  f.svc->waitJobs();
  return job->snapshot();
}

TEST(MbScrub, CutsWebAddressesBeforeTheirQuery) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://x.example/a?token=1#f", "https://x.example/a?…"},
      {"Fehler bei http://h/p#frag: 404", "Fehler bei http://h/p?… 404"},
      {"https://x.example/a/b bleibt", "https://x.example/a/b bleibt"},
      {"'https://a/?x' und \"http://b/c?d\"", "'https://a/?…' und \"http://b/c?…\""},
      {"ftp://a/?x https://", "ftp://a/?x https://"},
  };
  for (const Case& c : cases) EXPECT_EQ(mbScrub(c.in), c.out) << c.in;
}

TEST(MbJobs, OneJobPerCustomerWithItsKindAndLocalStartInTheRefusal) {
  // Berlin is one hour ahead of UTC on 2 March, so 04:50:30 local time must show up as 035030 in
  // the ID but as 04:50 in the refusal. With a zone equal to UTC the test could not tell the two
  // apart.
  testing::ScopedTZ tz("Europe/Berlin");
  ServiceFixture f;
  f.addCustomer("4711");
  f.setNow(localAt(2026, 3, 2, 4, 50, 30));
  // Keeps the first job running until open(), so the second start surely meets a busy customer.
  // Without it the first job might already have ended.
  Gate gate;
  auto job = f.svc->startJob("4711", "maintenance", Json::object(), gate.workload());
  EXPECT_EQ(job->Status, "running");
  EXPECT_EQ(job->ID.substr(0, 16), "20260302-035030-");  // UTC
  // The 16 characters of date, time and two dashes are followed by a suffix of 6.
  EXPECT_EQ(job->ID.size(), 22u);
  EXPECT_EQ(errorOf([&] { f.svc->startJob("4711", "config", Json::object(), gate.workload()); }),
            "es läuft bereits ein Auftrag (maintenance seit 04:50)");
  EXPECT_EQ(errorOf([&] { f.svc->startJob("9999", "config", Json::object(), gate.workload()); }),
            "Kunde im Sicherungsdienst nicht eingerichtet");
  gate.open();
  f.svc->waitJobs();
  EXPECT_EQ(job->Status, "ok");
  EXPECT_EQ(job->snapshot()["result"]["repo"]["packs"], 0);
  // Free again once the runner is done.
  EXPECT_EQ(runToEnd(f, "x", [](mbJob&, const CancelCtx&) {})["status"], "ok");
}

// A runner's per-thread state (the crypto library keeps some) is torn down after its job is
// recorded; the wait must outlast that, or an exiting program finds it half freed.
TEST(MbJobs, TheWaitOutlastsTheRunnersThreadEnd) {
  ServiceFixture f;
  f.addCustomer("4711");
  // Static because a destructor of a local class cannot use the enclosing function's automatic
  // variables, and atomic because the runner thread writes it while the test thread reads it.
  static std::atomic<bool> tornDown{false};
  struct SlowTeardown {
    ~SlowTeardown() {
      // The delay makes an early return visible: a wait that ends when the job is merely recorded
      // would read tornDown while it is still false.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      tornDown = true;
    }
  };
  for (int round = 0; round < 2; ++round) {
    tornDown = false;
    runToEnd(f, "x", [](mbJob&, const CancelCtx&) {
      // Constructed when the runner thread passes this line and destroyed when that thread ends,
      // which is after the workload has returned. The second round needs a new object, since the
      // flag was reset.
      thread_local SlowTeardown state;
      (void)state;
    });
    EXPECT_TRUE(tornDown) << round;
  }
}

TEST(MbJobs, WarningsAreCappedScrubbedAndCutInTheRunRecord) {
  ServiceFixture f;
  f.addCustomer("4711");
  std::vector<std::string> seen;
  const Json snap = runToEnd(f, "x", [&seen](mbJob& j, const CancelCtx&) {
    j.warn("https://x.example/a?token=1#f");
    // With the address above as warning 1, the loop's number equals the count: 299 and 300 are
    // stored, 301 is replaced by the suppression notice, and 302 adds nothing. The list therefore
    // stops at 301 entries, 300 real ones plus the notice.
    for (int i = 2; i <= 302; ++i) {
      j.warn(fmt::format("Warnung {}", i));
      if (i >= 299) {
        std::lock_guard lock(j.mu);
        seen.push_back(j.Warnings.back() + " #" + std::to_string(j.Warnings.size()));
      }
    }
    // The cap is already reached here, so neither call may lengthen the list; the snapshot below
    // still has 301 entries.
    j.warnOnce("k", "einmal");
    j.warnOnce("k", "zweimal");
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"Warnung 299 #299", "Warnung 300 #300",
                                            "… weitere Meldungen unterdrückt #301",
                                            "… weitere Meldungen unterdrückt #301"}));
  EXPECT_EQ(snap["status"], "warning");
  EXPECT_EQ(snap["warnings"].size(), 301u);
  EXPECT_EQ(snap["warnings"][0], "https://x.example/a?…");

  const Json rec = runRecords(*f.svc, "4711").back();
  // The record on disk is shorter than the snapshot: the first 50 warnings and one line counting
  // the rest, 301 - 50 = 251.
  ASSERT_EQ(rec["warnings"].size(), 51u);
  EXPECT_EQ(rec["warnings"][49], "Warnung 50");
  EXPECT_EQ(rec["warnings"][50], "… 251 weitere");
  EXPECT_EQ(rec["id"], snap["id"]);
  EXPECT_TRUE(rec["seconds"].is_number());
}

TEST(MbJobs, StatusFollowsTheWorkloadsEnd) {
  ServiceFixture f;
  f.addCustomer("4711");
  Json snap = runToEnd(f, "x", [](mbJob& j, const CancelCtx&) {
    // The job ends with both a warning and the partial mark, and the status shows that partial
    // outranks warning.
    j.warn("eins");
    std::lock_guard lock(j.mu);
    j.Result["partial"] = true;
  });
  EXPECT_EQ(snap["status"], "partial");

  // An exception that is not the program's own Error gets the prefix "interner Fehler: ". The
  // Error thrown next keeps its text without the prefix, but its address is still cut before the
  // query.
  snap = runToEnd(f, "x", [](mbJob&, const CancelCtx&) { throw std::runtime_error("kaputt"); });
  EXPECT_EQ(snap["status"], "failed");
  EXPECT_EQ(snap["error"], "interner Fehler: kaputt");

  snap = runToEnd(f, "x", [](mbJob&, const CancelCtx&) {
    throw Error("Graph 404: https://graph.example/v1.0/x?$skiptoken=geheim");
  });
  EXPECT_EQ(snap["status"], "failed");
  EXPECT_EQ(snap["error"], "Graph 404: https://graph.example/v1.0/x?…");

  // A kind that needs the read app fails without it; "verify" runs.
  snap = runToEnd(f, "config", [](mbJob&, const CancelCtx&) {});
  EXPECT_EQ(snap["status"], "failed");
  EXPECT_EQ(runToEnd(f, "verify", [](mbJob&, const CancelCtx&) {})["status"], "ok");

  // Options: the byte limit, who and why.
  snap = runToEnd(
      f, "x",
      [](mbJob& j, const CancelCtx&) {
        std::lock_guard lock(j.mu);
        j.Result["limit"] = j.maxBytes;
      },
      Json{{"maxBytes", 536870912.0},
           {"actor", "Kommandozeile"},
           {"trigger", "manuell"},
           {"reason", 5}});
  EXPECT_EQ(snap["result"]["limit"], 536870912);
  EXPECT_EQ(snap["actor"], "Kommandozeile");
  EXPECT_EQ(snap["trigger"], "manuell");
  EXPECT_FALSE(snap.contains("reason"));
  EXPECT_EQ(snap["finished"].get<std::string>().substr(0, 2), "20");
  // One record for each of the six runs above, including the "config" run that failed for want of
  // the read app.
  EXPECT_EQ(runRecords(*f.svc, "4711").size(), 6u);
}

TEST(MbJobs, ACancelledJobIsRecordedAsCancelled) {
  ServiceFixture f;
  f.addCustomer("4711");
  // The gate stays closed throughout this test, so the workload can end only through its cancel
  // context. If the cancel did not reach it, the wait would hang.
  Gate gate;
  auto job = f.svc->startJob("4711", "x", Json::object(), gate.workload());
  job->cancel();
  f.svc->waitJobs();
  EXPECT_EQ(job->Status, "cancelled");
  EXPECT_EQ(job->Error, "abgebrochen");
  const Json rec = runRecords(*f.svc, "4711").back();
  EXPECT_EQ(rec["status"], "cancelled");
  EXPECT_EQ(rec["error"], "abgebrochen");

  // The end of the service's context cancels its jobs too.
  std::stop_source parent;
  // The token is set before the start, so that the job is tied to it; the stop is requested only
  // afterwards, with the job already started.
  f.svc->setContext(parent.get_token());
  job = f.svc->startJob("4711", "x", Json::object(), gate.workload());
  parent.request_stop();
  f.svc->waitJobs();
  EXPECT_EQ(job->Status, "cancelled");
}

TEST(MbJobs, RunRecordsKeepTheLast400AndAnUnreadableListStays) {
  ServiceFixture f;
  f.addCustomer("4711");
  Json old = Json::array();
  // Fills the list exactly to its limit. One more run makes 401, so "alt-0" drops out, "alt-1"
  // moves to the front and the new record takes index 399.
  for (int i = 0; i < 400; ++i) old.push_back(Json{{"id", "alt-" + std::to_string(i)}});
  f.svc->writeEnc("4711", "laeufe.enc", toJson(old));
  const Json snap = runToEnd(f, "x", [](mbJob&, const CancelCtx&) {});
  Json recs = runRecords(*f.svc, "4711");
  ASSERT_EQ(recs.size(), 400u);
  EXPECT_EQ(recs[0]["id"], "alt-1");
  EXPECT_EQ(recs[399]["id"], snap["id"]);

  const std::string path = f.dir.path() + "/kunden/4711/laeufe.enc";
  // Plain text in place of the encrypted list cannot be read. The job must still come to its end,
  // and the file must keep its bytes, since starting a new list would destroy what might be
  // recovered.
  writeFileAtomic(path, "kaputt");
  runToEnd(f, "x", [](mbJob&, const CancelCtx&) {});
  EXPECT_EQ(readFile(path), "kaputt");
}

// Hands the data directory to a Python script that works from the format document, so the chain is
// checked without the C++ code that wrote it. The verdict is in the printed text: the exit status
// is expected to be 0 for a broken chain as well. The single quotes keep the path one word for the
// shell.
std::string auditCheck(const std::string& data) {
  const auto r =
      testing::runTool("/usr/bin/python3 " PELKAR_SOURCE_DIR
                       "/tests/support/mb_state.py audit " PELKAR_SOURCE_DIR "/docs/formats.md '" +
                       data + "' 4711");
  EXPECT_EQ(r.status, 0) << r.out;
  return r.out;
}

TEST(MbAudit, AnIndependentReaderRecomputesTheChainAndSeesEveryChange) {
  ServiceFixture f;
  f.addCustomer("4711");
  f.svc->audit("4711", "download", "techniker@example.de", "Datei a.txt");
  f.svc->audit("4711", "restore.start", "", "Ordner „Verträge“");
  // Replaces the whole set, so of the job kinds only "testrestore" writes an entry at its end.
  // That entry is the third, after the two direct calls.
  f.svc->reg.auditKinds = {"testrestore"};
  runToEnd(
      f, "testrestore", [](mbJob&, const CancelCtx&) {},
      Json{{"actor", "Zeitplan"}, {"reason", "monatlich"}});
  EXPECT_EQ(auditCheck(f.dir.path()), "ok 3\n");

  Json chain = f.svc->readEncJson("4711", "protokoll.enc");
  EXPECT_EQ(chain[0]["prev"], "");
  EXPECT_EQ(chain[1]["prev"], chain[0]["hash"]);
  EXPECT_EQ(chain[2]["event"], "job.testrestore");
  EXPECT_EQ(chain[2]["actor"], "Zeitplan");
  // The detail starts with the job's ID, 22 characters long, followed by the status and the
  // reason.
  EXPECT_EQ(chain[2]["detail"].get<std::string>().substr(22), " ok: monatlich");
  EXPECT_EQ(chain[0]["time"].get<std::string>().size(), 20u);

  // Each round starts from the intact chain in memory, not from the file changed in the round
  // before, so exactly one field differs at a time.
  for (const char* field : {"time", "event", "actor", "detail"}) {
    std::string changed;
    JsonWriter w(changed);
    w.beginArray();
    for (size_t i = 0; i < chain.size(); ++i) {
      w.beginObject();
      for (const char* key : {"time", "event", "actor", "detail", "prev", "hash"}) {
        w.key(key);
        const std::string v = chain[i][key];
        // Only entry 1 is altered, while its stored hash stays as it was. The recomputed hash then
        // no longer matches, and the reader must name index 1, not the entry after it.
        w.string(i == 1 && std::string_view(key) == field ? v + "x" : v);
      }
      w.endObject();
    }
    w.endArray();
    f.svc->writeEnc("4711", "protokoll.enc", changed);
    EXPECT_EQ(auditCheck(f.dir.path()), "broken at 1\n") << field;
  }
}

TEST(MbAudit, AFailedWriteIsReportedAndTheOldChainStays) {
  // Declared before the fixture, which holds a pointer to it, so it is destroyed after the service
  // that writes through it.
  testing::FaultFS fs;
  ServiceFixture f(&fs);
  f.addCustomer("4711");
  f.svc->audit("4711", "download", "a", "eins");
  const std::string path = f.dir.path() + "/kunden/4711/protokoll.enc";
  const std::string before = readFile(path);
  // Moves the failure one file operation further each round, until an append gets through without
  // an error or the file has changed. This covers the steps of the write without the test knowing
  // how many there are.
  for (int n = 1;; ++n) {
    fs.failAt(n);
    const std::string err = errorOf([&] { f.svc->audit("4711", "download", "a", "zwei"); });
    if (err.empty()) break;
    // rfind with position 0 tests for a prefix: the error must begin by naming the chain and the
    // customer.
    EXPECT_EQ(err.rfind("Protokoll 4711: ", 0), 0u) << err;
    // Either the old chain, or (a failure after the rename) the new one complete.
    const std::string now = readFile(path);
    if (now != before) {
      EXPECT_EQ(f.svc->readEncJson("4711", "protokoll.enc").size(), 2u) << n;
      // The entry is already on disk although an error was reported. Another round would append it
      // again and the count of 2 would no longer hold.
      break;
    }
  }
  // Switches the faults off, so that the reads and writes below run normally.
  fs.failAt(0);
  EXPECT_GE(f.svc->readEncJson("4711", "protokoll.enc").size(), 2u);

  // An unreadable chain is not replaced by one holding only the new entry.
  writeFileAtomic(path, "kaputt");
  EXPECT_NE(errorOf([&] { f.svc->audit("4711", "download", "a", "drei"); }), "");
  EXPECT_EQ(readFile(path), "kaputt");
}

// The part the probe workload leaves out, read by a registration (a plain function).
int gLeftOut = -1;

// Builds a workload that is complete with do-nothing parts and then spoils it according to
// gLeftOut. The case numbers must keep the order of the missing[] list in the registry test, which
// pairs them by index; -1 matches no case and leaves the workload whole.
mbWorkloadKind probeKind() {
  mbWorkloadKind w{
      .job = "probe",
      .snapshot = "probe-stand",
      .backup = [](mbJob&, const CancelCtx&) {},
      .live = [](const CancelCtx&, mbRepo&, const mbSnapshot&, mbBlobSet&) {},
      .figures = [](const CancelCtx&, mbRepo&, const mbSnapshot&) { return mbUnitFigures{}; },
      .exportTo = [](const CancelCtx&, mbRepo&, const mbSnapshot&, const std::string&,
                     int64_t&) {}};
  switch (gLeftOut) {
    case 0:
      w.snapshot.clear();
      break;
    case 1:
      w.backup = nullptr;
      break;
    case 2:
      w.live = nullptr;
      break;
    case 3:
      w.figures = nullptr;
      break;
    case 4:
      w.exportTo = nullptr;
      break;
    case 5:
      // From here on nothing is removed. An optional part is added that demands a companion:
      // schedule times and a label each need the enabled switch.
      w.times = [](const mbPolicy&) { return std::vector<std::string>{"01:00"}; };
      break;
    case 6:
      w.label = "Probe";
      break;
    case 7:
      // Lacks both the switch and the label, yet the expected error names the switch, so that is
      // checked first. Case 8 supplies the switch to bring out the missing label.
      w.all = mbAllPart::first;
      break;
    case 8:
      w.all = mbAllPart::first;
      w.enabled = [](const mbPolicy&) { return true; };
      break;
  }
  return w;
}

TEST(MbRegistry, TheWorkloadsRunFromOneTableAndAMissingPartStopsTheStart) {
  testing::TempDir dir;
  // The program's three workloads, in its order, each under its job and its snapshot kind.
  const std::unique_ptr<mbService> svc = mbNewService(dir.path(), "", mbDefaultRegistrations());
  std::vector<std::pair<std::string, std::string>> kinds;
  for (const mbWorkloadKind& w : svc->reg.kinds) kinds.emplace_back(w.job, w.snapshot);
  EXPECT_EQ(kinds, (std::vector<std::pair<std::string, std::string>>{
                       {"config", "config"}, {"files", "drive"}, {"mailbox", "mailbox"}}));
  for (const auto& [job, snapshot] : kinds) {
    // Both lookups must lead to the same entry, even where the names differ, as with job "files"
    // and snapshot kind "drive".
    EXPECT_EQ(svc->reg.byJob(job), svc->reg.bySnapshot(snapshot)) << job;
    EXPECT_TRUE(svc->reg.workloads.count(job) && svc->reg.graphKinds.count(job)) << job;
  }
  // "files" is a job name only; the lookup by snapshot kind must not fall back to job names.
  EXPECT_EQ(svc->reg.bySnapshot("files"), nullptr);
  // A restore gets the write app and its audit entry, and starts only through its own API
  // operation, after the view check: no run request or schedule starts one.
  for (const char* restore : {"restore", "mailrestore"}) {
    EXPECT_TRUE(svc->reg.writeKinds.count(restore) && svc->reg.auditKinds.count(restore));
    EXPECT_FALSE(svc->reg.workloads.count(restore)) << restore;
  }

  const mbRegistration probe = [](mbRegistry& r) { r.add(probeKind()); };
  const char* missing[] = {"Stand-Art",
                           "Sicherung",
                           "benötigte Blobs",
                           "Statistik",
                           "Notfall-Export",
                           "Zeitplan-Schalter",
                           "Status-Schalter",
                           "Schalter für den Lauf \"all\"",
                           "Name für den Lauf \"all\""};
  for (int i = 0; i < int(std::size(missing)); ++i) {
    gLeftOut = i;
    // The error comes out of creating the service, so an incomplete table is noticed before a job
    // can be started.
    const std::string err = errorOf([&] { mbNewService(dir.path(), "", {mbRegisterCore, probe}); });
    EXPECT_EQ(err, "Arbeitslast probe unvollständig: " + std::string(missing[i]) + " fehlt");
  }
  // The global outlives the loop, and the workloads built from probeKind() further down need it
  // whole.
  gLeftOut = -1;
  EXPECT_NO_THROW(mbNewService(dir.path(), "", {mbRegisterCore, probe}));
  EXPECT_EQ(errorOf([&] {
              mbNewService(dir.path(), "", {mbRegisterCore, probe, probe});
            }),
            "Arbeitslast probe doppelt angemeldet");

  // Two workloads that join only through the table, one leading the run "all" and one its
  // last part, reach every place of the service that meets kinds, while the core names none
  // of the program's workloads.
  ServiceFixture f;
  f.addCustomer("4711");
  // A reference to the registry the service itself uses, so changes made here apply to the jobs
  // started later in this test.
  mbRegistry& reg = f.svc->reg;
  reg = mbRegistry();
  mbRegisterCore(reg);
  for (const char* kind : {"config", "files", "mailbox", "all", "restore", "mailrestore"}) {
    EXPECT_FALSE(reg.graphKinds.count(kind) || reg.writeKinds.count(kind) ||
                 reg.auditKinds.count(kind) || reg.changingKinds.count(kind) ||
                 reg.maskedKinds.count(kind) || reg.workloads.count(kind))
        << kind;
  }
  // With no workload taking part in "all", the returned function is empty, which tells callers
  // that there is no such run.
  EXPECT_FALSE(mbRunAll(reg));
  bool leadOn = true;
  std::vector<std::string> ran;
  mbWorkloadKind lead = probeKind();
  lead.job = "vorab";
  lead.snapshot = "vorab-stand";
  lead.all = mbAllPart::first;
  lead.label = "Vorab";
  // Captures the variable by reference, so setting leadOn to false later switches the lead off
  // without registering it again.
  lead.enabled = [&leadOn](const mbPolicy&) { return leadOn; };
  lead.backup = [&ran](mbJob&, const CancelCtx&) {
    ran.push_back("vorab");
    throw Error("kaputt");
  };
  mbWorkloadKind last = probeKind();
  last.restore = "probe-rücksicherung";
  last.all = mbAllPart::last;
  last.bulkyDeep = true;
  last.backup = [&ran](mbJob& job, const CancelCtx&) {
    ran.push_back("probe");
    std::lock_guard lock(job.mu);
    job.Result["probe"] = true;
  };
  // Added in the reverse of the running order on purpose: the position in the run "all" must come
  // from the part's role, not from the order of registration.
  reg.add(last);
  reg.add(lead);
  EXPECT_NO_THROW(mbCheckRegistry(reg));

  const Json restoreRun = {{"kind", "probe-rücksicherung"}, {"warnings", {"Plan.docx fehlt"}}};
  // This flag is global to the process. The old value is kept and put back once the table below is
  // filled, so the comparison after it and other tests see the usual setting.
  const bool wasSkipping = mbDeepSkipFiles.exchange(true);
  struct Place {
    const char* name;
    bool reached;
  };
  const Place places[] = {
      {"the read app for its backup", reg.graphKinds.count("probe") > 0},
      {"statistics after its backup", reg.changingKinds.count("probe") > 0},
      {"the write app for its restore", reg.writeKinds.count("probe-rücksicherung") > 0},
      {"the audit chain of its restore", reg.auditKinds.count("probe-rücksicherung") > 0},
      {"masked restore records", mbMaskJob(restoreRun, reg.maskedKinds) != restoreRun},
      {"the run \"all\" with the read app", reg.graphKinds.count("all") > 0},
      {"statistics after the run \"all\"", reg.changingKinds.count("all") > 0},
      {"\"--ohne-dateien\" skips its comparisons", !mbDeepCompares(reg, "probe")},
      {"\"--ohne-dateien\" keeps the others'", mbDeepCompares(reg, "vorab")},
  };
  mbDeepSkipFiles = wasSkipping;
  for (const Place& p : places) EXPECT_TRUE(p.reached) << p.name;
  EXPECT_TRUE(mbDeepCompares(reg, "probe")) << "without the flag every group is compared";

  // The run "all": the lead first, its error only a warning under its label, then the last
  // part, whose result is the run's; with the lead's switch off only the last part runs.
  reg.graphKinds.clear();  // no Graph client here
  Json snap = runToEnd(f, "all", mbRunAll(reg));
  EXPECT_EQ(ran, (std::vector<std::string>{"vorab", "probe"}));
  EXPECT_EQ(snap["status"], "warning");
  EXPECT_EQ(snap["warnings"], Json::array({"Vorab: kaputt"}));
  EXPECT_EQ(snap["result"]["probe"], true);
  ran.clear();
  leadOn = false;
  snap = runToEnd(f, "all", mbRunAll(reg));
  EXPECT_EQ(ran, std::vector<std::string>{"probe"});
  EXPECT_EQ(snap["status"], "ok");

  mbWorkloadKind second = last;
  second.job = "probe2";
  second.snapshot = "probe2-stand";
  // Adding a second last part raises nothing by itself. The conflict concerns the table as a
  // whole, so it comes up only in the check, which names both jobs.
  reg.add(second);
  EXPECT_EQ(errorOf([&] { mbCheckRegistry(reg); }),
            "Lauf \"all\" hat mehr als einen letzten Teil (probe, probe2)");
}

TEST(MbLauf, RefusesUnknownKindsAndCustomersAndPrintsTheFinalSnapshot) {
  ServiceFixture f;
  f.addCustomer("4711");
  const std::string data = f.dir.path();
  // Ends the fixture's own service before mbRunLauf opens the same data directory; the fixture
  // still keeps the directory and the customer in it.
  f.svc.reset();
  const mbRegistrations regs = {mbRegisterCore, [](mbRegistry& r) {
                                  r.workloads["probe"] = [](mbJob& j, const CancelCtx&) {
                                    j.Items += 3;
                                    std::lock_guard lock(j.mu);
                                    j.Result["limit"] = j.maxBytes;
                                  };
                                }};
  struct Case {
    Words args;
    // Exit code 1 stands for a run that was refused, 2 for a flag that could not be parsed. The
    // last case gives neither customer nor kind, because the bad value must be reported before
    // they matter.
    int code;
    std::string err;
  } cases[] = {
      {{"--data", data, "--kunde", "4711", "--art", "nix"}, 1, "unbekannte Art"},
      {{"--data", data, "--kunde", "9999", "--art", "probe"},
       1,
       "Kunde im Sicherungsdienst nicht eingerichtet"},
      {{"--data", data, "--kunde", "a/b", "--art", "probe"}, 1, "ungültige Kundennummer"},
      {{"--data", data, "--max-gb", "viel"}, 2, "ungültiger Wert „viel“ für Flag -max-gb"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(mbRunLauf(c.args, regs), c.code);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.err), std::string::npos) << err;
  }
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Flags work with one dash as well as with two. The 0.5 given here must reach the job as
  // 536870912 bytes.
  EXPECT_EQ(mbRunLauf({"-data", data, "-kunde", "4711", "-art", "probe", "-max-gb", "0.5"}, regs),
            0);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();
  // The output must begin with the summary line, where the 3 elements come from the workload's
  // Items, followed by the snapshot as indented JSON. Actor and trigger are filled in by the
  // command, as no flag sets them.
  EXPECT_EQ(out.rfind("ok  0/0  – 0 B, 3 Elemente\n{\n  \"actor\": \"Kommandozeile\",\n", 0), 0u)
      << out;
  EXPECT_NE(out.find("\"limit\": 536870912"), std::string::npos) << out;
  EXPECT_NE(out.find("\"trigger\": \"manuell\""), std::string::npos) << out;
}

}  // namespace
}  // namespace pelkar
