/*
 * Picks a command from the first word and runs it: the long-running API service, one job in the
 * foreground, statistics, or one of two exports. The service path checks the secret and the TLS
 * settings, builds an mbService, ties its context to the stop signals and then runs the scheduler,
 * an optional journal receiver and the HTTP server on it until a stop comes. These borrow the
 * service, so the order of declaration in runDienst matters. The single-job path builds a service
 * of its own, starts the job and polls it under the service's and the job's mutexes until it has
 * left the running map.
 */
#include "m365backup/module.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "base/error.h"
#include "base/flags.h"
#include "base/http/server.h"
#include "base/log.h"
#include "base/net.h"
#include "base/version.h"
#include "m365backup/archive/core.h"
#include "m365backup/archive/emergency.h"
#include "m365backup/archive/journal_smtp.h"
#include "m365backup/archive/migrate.h"
#include "m365backup/config/backup.h"
#include "m365backup/files/backup.h"
#include "m365backup/mail/model.h"
#include "m365backup/service/api.h"
#include "m365backup/service/drive.h"
#include "m365backup/service/export.h"
#include "m365backup/service/privacy.h"
#include "m365backup/service/process.h"
#include "m365backup/service/stats.h"
#include "platform/executable.h"
#include "platform/stop_signals.h"

namespace pelkar {

namespace {

std::string envOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as unset and gives the fallback.
  return v && *v ? std::string(v) : fallback;
}

// The fatal log path of the service: the text as a log line, then exit code 1.
int fatal(std::string_view text) {
  logLine(text);
  return 1;
}

std::string usageLine() {
  return "Aufruf: " + executableName() +
         " m365-backup [dienst|lauf|statistik|notfall-export|archiv-export] …";
}

int runDienst(const Words& args) {
  FlagSet flags("m365-backup dienst");
  std::string listen, data;
  flags.stringVar(&listen, "listen", "0.0.0.0:8095",
                  "Adresse (nur im Docker-Netz veröffentlichen)");
  flags.stringVar(&data, "data", envOr("M365B_DATA", "/data"), "Datenordner (Volume)");
  if (auto code = parseCommandFlags(flags, "m365-backup dienst", args)) return *code;

  const char* secretEnv = std::getenv("M365B_SECRET");
  const std::string secret = secretEnv ? secretEnv : "";
  // An unset variable was read as an empty string and fails here too; 31 bytes are refused, 32
  // pass.
  if (secret.size() < 32) return fatal("M365B_SECRET fehlt oder ist kürzer als 32 Zeichen");

  HttpServerOptions options;
  options.listen = listen;
  options.readHeaderTimeout = kMbHeaderTimeout;
  // Bodies are bounded by time as well as size; answers are not: a download or a restore
  // takes as long as it takes.
  options.readTimeout = kMbReadTimeout;
  options.idleTimeout = kMbReadTimeout;
  options.writeTimeout = {};
  // Because envOr treats empty as unset, two empty variables mean no TLS, while one filled and one
  // empty is the half set-up refused below.
  const std::string tlsCert = envOr("M365B_TLS_CERT", ""), tlsKey = envOr("M365B_TLS_KEY", "");
  if (!tlsCert.empty() || !tlsKey.empty()) {
    // Half a TLS set-up must not fall back to plain text with the secrets of the PUTs.
    if (tlsCert.empty() || tlsKey.empty()) {
      return fatal("TLS-Zertifikat: M365B_TLS_CERT und M365B_TLS_KEY müssen beide gesetzt sein");
    }
    options.tls = TlsConfig::files(tlsCert, tlsKey);
  }

  std::unique_ptr<mbService> svc;
  try {
    svc = mbNewService(data, secret);
  } catch (const std::exception& e) {
    return fatal(e.what());
  }
  // Blocked before the first thread of the service starts, so only the watcher takes them.
  StopSignals stop;
  svc->setContext(stop.token());
  // The thread ignores its own stop_token and ends only through the service's context. The jthread
  // destructor joins, so every return from here on needs that context ended first, or it would
  // wait for the scheduler forever.
  std::jthread scheduler([&svc](std::stop_token) { svc->scheduler(svc->ctx()); });

  std::optional<mbJournalCfg> journal;
  try {
    journal = mbJournalCfgFromEnv();
  } catch (const std::exception& e) {
    // Ends the service's context, so that the scheduler can be joined while this return unwinds
    // the locals.
    stop.requestStop();
    return fatal(e.what());
  }
  // Ends with the service's context, before the service it uses is gone.
  std::jthread journalTask;
  if (journal) {
    journalTask = std::jthread([&svc, cfg = std::move(*journal)](std::stop_token) {
      // An exception leaving a thread function would terminate the process. Caught here, a failure
      // of the receiver costs only the journaling; the API and the scheduler go on.
      try {
        journalServe(*svc, svc->ctx(), cfg);
      } catch (const std::exception& e) {
        logf("Journaling-Empfänger: {}", e.what());
      }
    });
  }
  mbStdFolders();
  // Declared after the service, so that it is gone before the service its handler uses.
  HttpServer server(svc->handler(), options);
  try {
    server.start();
  } catch (const Error& e) {
    stop.requestStop();
    const std::string_view what = e.what();
    // Swaps the five-character prefix for the German one: "TLS: bad key" becomes "TLS-Zertifikat:
    // bad key". Other start errors, such as those of the listening address, pass through
    // unchanged.
    if (options.tls && what.starts_with("TLS: ")) {
      return fatal(fmt::format("TLS-Zertifikat: {}", what.substr(5)));
    }
    return fatal(what);
  }
  if (!options.tls && !loopbackListen(listen)) {
    logf(
        "Achtung: API ohne TLS auf {} – nur in einem abgeschotteten Container-Netz "
        "veröffentlichen",
        listen);
  }
  size_t customers;
  {
    // The scheduler is already running, so the count is read under the service's mutex, held only
    // for this block and not during the logging.
    std::lock_guard lock(svc->mu);
    customers = svc->tenants.size();
  }
  logf("{} m365-backup {} lauscht auf {}, Daten {}, {} Kunden", kProductName, kMbVersion, listen,
       data, customers);
  // Holds the main thread until a stop is requested. The server then gets its grace period, and
  // the locals go in reverse order of declaration: server, journal task, scheduler, stop signals,
  // and the service last.
  stop.wait();
  server.shutdown(kMbShutdownGrace);
  return 0;
}

}  // namespace

// ---- the registries ----

const mbRegistrations& mbDefaultRegistrations() {
  // The core first, then each feature as it joins; the mail archive last.
  static const mbRegistrations kList = {mbRegisterCore,    mbRegisterConfig, mbRegisterFiles,
                                        mbRegisterMigrate, mbRegisterMail,   mbRegisterArchive};
  return kList;
}

// ---- the command line ----

int mbRunLauf(const Words& args, const mbRegistrations& regs) {
  FlagSet flags("m365-backup lauf");
  std::string data, customer, kind;
  double maxGB = 0;
  flags.stringVar(&data, "data", envOr("M365B_DATA", "/data"), "Datenordner");
  flags.stringVar(&customer, "kunde", "", "Kundennummer");
  flags.stringVar(&kind, "art", "config", "config | files | testrestore | verify | maintenance");
  flags.floatVar(&maxGB, "max-gb", 0, "Volumengrenze dieses Laufs in GB");
  if (auto code = parseCommandFlags(flags, "m365-backup lauf", args)) return *code;

  std::unique_ptr<mbService> svc;
  try {
    svc = mbNewService(data, "", regs);
  } catch (const std::exception& e) {
    return fatal(e.what());
  }
  auto w = svc->reg.workloads.find(kind);
  if (w == svc->reg.workloads.end()) return fatal("unbekannte Art");
  // The limit counts in units of 2^30 bytes and is multiplied as a double, so fractions work: 0.5
  // gives 536870912. Without the flag it is 0.
  Json opts = {
      {"maxBytes", 1073741824.0 * maxGB}, {"actor", "Kommandozeile"}, {"trigger", "manuell"}};
  std::shared_ptr<mbJob> job;
  try {
    job = svc->startJob(customer, kind, std::move(opts), w->second);
  } catch (const std::exception& e) {
    return fatal(e.what());
  }
  // Compares the job itself and not just the customer's entry: once this job has left the map,
  // another one may stand under the same customer, and that must not look like this one still
  // running.
  auto finished = [&svc, &customer, &job] {
    std::lock_guard lock(svc->mu);
    auto r = svc->running.find(customer);
    return r == svc->running.end() || r->second != job;
  };
  for (;;) {
    // Every 5 s a progress line; the end of the job ends the wait early.
    for (int i = 0; i < 50 && !finished(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string status, phase, step;
    int64_t done, total;
    {
      // Copies the fields together, so that the line shows one consistent state and the job is not
      // held up by the output. Bytes and Items are loaded on their own, outside the lock, and may
      // be slightly newer.
      std::lock_guard lock(job->mu);
      status = job->Status;
      phase = job->Phase;
      step = job->Step;
      done = job->Done;
      total = job->Total;
    }
    std::printf("%s\n", fmt::format("{} {} {}/{} {} – {}, {} Elemente", status, phase, done, total,
                                    step, mbSize(job->Bytes.load()), job->Items.load())
                            .c_str());
    std::fflush(stdout);
    // Tested after printing, so the final status gets a line too. The status can change before the
    // job leaves the running map, which is why another wait follows.
    if (status != "running") break;
  }
  // The run record is written before the job leaves the running map.
  while (!finished()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::printf("%s\n", jsonIndent(toJson(job->snapshot()), "  ").c_str());
  std::fflush(stdout);
  // The exit code does not reflect the job's status; a caller has to read that from the printed
  // record.
  return 0;
}

int runM365Backup(const Words& args) {
  std::string sub = "dienst";
  Words rest = args;
  // No words, or a first word that is an option, mean the service, and the options stay in place
  // for it: "--listen X" reaches runDienst whole, while "lauf --kunde 7" passes on only the last
  // two words.
  if (!args.empty() && !args[0].starts_with("-")) {
    sub = args[0];
    rest.assign(args.begin() + 1, args.end());
  }
  if (sub == "dienst" || sub == "service") return runDienst(rest);
  if (sub == "lauf") return mbRunLauf(rest, mbDefaultRegistrations());
  if (sub == "archiv-export") {
    try {
      mbArchiveEmergency(rest);
    } catch (const std::exception& e) {
      return fatal(e.what());
    }
    return 0;
  }
  if (sub == "notfall-export") {
    try {
      // This export chooses its own exit code, unlike the archive export above, where returning
      // without an exception means 0.
      return mbEmergencyExport(rest);
    } catch (const std::exception& e) {
      return fatal(e.what());
    }
  }
  if (sub == "statistik") return mbStatsCLI(rest);
  std::printf("%s\n", usageLine().c_str());
  std::fflush(stdout);
  return 2;
}

// ---- the role ----

const Module& m365backupModule() {
  // Built once, on the first call; later calls return the same object, so the reference stays
  // valid.
  static const Module m = [] {
    Module m;
    m.name = "m365backup";
    m.roles = {{{"m365-backup"},
                [](const RoleCall& call) { return runM365Backup(call.args); },
                {{11, "m365-backup [dienst|lauf|statistik|notfall-export|archiv-export] …", ""}}}};
    return m;
  }();
  return m;
}

}  // namespace pelkar
