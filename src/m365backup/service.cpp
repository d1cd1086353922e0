#include "m365backup/service.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/flags.h"
#include "base/fs.h"
#include "base/http/server.h"
#include "base/log.h"
#include "base/net.h"
#include "base/text.h"
#include "base/version.h"
#include "m365backup/api.h"
#include "m365backup/api_repo.h"
#include "m365backup/archive.h"
#include "m365backup/archive_emergency.h"
#include "m365backup/config_backup.h"
#include "m365backup/export.h"
#include "m365backup/files_backup.h"
#include "m365backup/files_read.h"
#include "m365backup/journal_smtp.h"
#include "m365backup/mail_model.h"
#include "m365backup/maintenance.h"
#include "m365backup/migrate.h"
#include "m365backup/repository/repo.h"
#include "m365backup/stats.h"
#include "m365backup/testrestore.h"
#include "platform/executable.h"
#include "platform/stop_signals.h"

namespace pelkar {

namespace {

std::string envOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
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
  if (secret.size() < 32) return fatal("M365B_SECRET fehlt oder ist kürzer als 32 Zeichen");

  HttpServerOptions options;
  options.listen = listen;
  options.readHeaderTimeout = kMbHeaderTimeout;
  // Bodies are bounded by time as well as size; answers are not: a download or a restore
  // takes as long as it takes.
  options.readTimeout = kMbReadTimeout;
  options.idleTimeout = kMbReadTimeout;
  options.writeTimeout = {};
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
  std::jthread scheduler([&svc](std::stop_token) { svc->scheduler(svc->ctx()); });

  std::optional<mbJournalCfg> journal;
  try {
    journal = mbJournalCfgFromEnv();
  } catch (const std::exception& e) {
    stop.requestStop();
    return fatal(e.what());
  }
  // Ends with the service's context, before the service it uses is gone.
  std::jthread journalTask;
  if (journal) {
    journalTask = std::jthread([&svc, cfg = std::move(*journal)](std::stop_token) {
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
    std::lock_guard lock(svc->mu);
    customers = svc->tenants.size();
  }
  logf("{} m365-backup {} lauscht auf {}, Daten {}, {} Kunden", kProductName, kMbVersion, listen,
       data, customers);
  stop.wait();
  server.shutdown(kMbShutdownGrace);
  return 0;
}

}  // namespace

// ---- the process state ----

mbService::mbService(std::string dataDir_, std::string master_, std::string secret_,
                     FileSystem& fs_)
    : dataDir(std::move(dataDir_)),
      master(std::move(master_)),
      secret(std::move(secret_)),
      fs(fs_) {}

mbService::~mbService() {
  parentLink_.reset();
  stop_.request_stop();
  waitJobs();
}

void mbService::setContext(std::stop_token parent) {
  parentLink_.emplace(std::move(parent), std::function<void()>([this] { stop_.request_stop(); }));
}

std::string mbLoadMaster(const std::string& dir) {
  const std::string path = joinPath(dir, kMbMasterFile);
  std::string text;
  try {
    text = readFile(path);
  } catch (const Error& e) {
    if (!e.notFound()) throw;
    std::string key = randomBytes(32);
    std::error_code ec;
    const bool made = std::filesystem::create_directories(dir, ec);
    if (ec) throw Error(fmt::format("Datenordner {}: {}", dir, ec.message()), ec);
    if (made) ::chmod(dir.c_str(), 0700);
    writeFileAtomic(path, base64Encode(key) + "\n", 0600);
    logf("Neuer Hauptschlüssel erzeugt: {} – getrennt sichern (Tresor)!", path);
    return key;
  }
  // The key opens every customer's state: a file others may read gives it away.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    throw Error(fmt::format("Hauptschlüssel {}: Dateirechte {:04o} zu offen (erwartet 0600)", path,
                            unsigned(st.st_mode & 07777)));
  }
  std::optional<std::string> key = base64Decode(trimSpace(text));
  if (!key || key->size() != 32) throw Error("Hauptschlüssel beschädigt");
  return *key;
}

std::unique_ptr<mbService> mbNewService(const std::string& dataDir, const std::string& secret,
                                        const mbRegistrations& regs, FileSystem* fs) {
  std::string master = mbLoadMaster(dataDir);
  auto svc = std::make_unique<mbService>(dataDir, std::move(master), secret, fs ? *fs : realFS());
  mbCleanTmp(dataDir);
  for (mbRegistration r : regs) r(svc->reg);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(joinPath(dataDir, "kunden"), ec)) {
    const std::string name = entry.path().filename().string();
    // Folders of names that are no customer id were never written by this service.
    if (!mbValidCustomerID(name)) continue;
    try {
      mbTenant t = svc->loadTenant(name);
      if (t.CustomerID != name) continue;
      svc->tenants[name] = std::make_shared<const mbTenant>(std::move(t));
    } catch (const std::exception&) {
    }
  }
  return svc;
}

namespace {
constexpr bool journalHostNamesProduct() {
  const std::string_view name = kProductName;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i] >= 'A' && name[i] <= 'Z' ? char(name[i] - 'A' + 'a') : name[i];
    if (i >= kMbJournalDefaultHost.size() || kMbJournalDefaultHost[i] != c) return false;
  }
  return kMbJournalDefaultHost.substr(name.size()) == "-archiv.local";
}
static_assert(journalHostNamesProduct(), "the receiver's default name follows the product's");
}  // namespace

std::string mbJournalHost() {
  const char* listen = std::getenv("M365B_SMTP_LISTEN");
  if (!listen || !*listen) return "";
  const char* host = std::getenv("M365B_SMTP_HOST");
  const std::string_view h = host ? trimSpace(host) : std::string_view();
  return std::string(h.empty() ? kMbJournalDefaultHost : h);
}

// ---- the registries ----

void mbRegisterCore(mbRegistry& r) {
  r.graphKinds = {"config", "files", "all", "mailbox", "archive"};
  r.writeKinds = {"restore", "testrestore", "mailrestore"};
  r.auditKinds = {"restore", "testrestore", "mailrestore", "archiveverify", "umzug"};
  r.statKind = {{"config", "config"}, {"drive", "files"}, {"mailbox", "mailbox"}};
  mbRegisterTestRestore(r);
  mbRegisterMaintenance(r);
}

const mbRegistrations& mbDefaultRegistrations() {
  // The core first, then each feature as it joins; the mail archive last.
  static const mbRegistrations kList = {mbRegisterCore,    mbRegisterConfig,  mbRegisterFiles,
                                        mbRegisterRestore, mbRegisterMigrate, mbRegisterMail,
                                        mbRegisterArchive};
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
  Json opts = {
      {"maxBytes", 1073741824.0 * maxGB}, {"actor", "Kommandozeile"}, {"trigger", "manuell"}};
  std::shared_ptr<mbJob> job;
  try {
    job = svc->startJob(customer, kind, std::move(opts), w->second);
  } catch (const std::exception& e) {
    return fatal(e.what());
  }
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
    if (status != "running") break;
  }
  // The run record is written before the job leaves the running map.
  while (!finished()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::printf("%s\n", jsonIndent(toJson(job->snapshot()), "  ").c_str());
  std::fflush(stdout);
  return 0;
}

int runM365Backup(const Words& args) {
  std::string sub = "dienst";
  Words rest = args;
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

}  // namespace pelkar
