#pragma once
// A backup service over a fresh data directory, with customers that have a local repository,
// a clock the test sets, and workloads the test registers itself.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <date/date.h>

#include "base/cancel.h"
#include "base/local_time.h"
#include "m365backup/config/backup.h"
#include "m365backup/files/backup.h"
#include "m365backup/repository/repo.h"
#include "m365backup/service/process.h"
#include "support/temp_dir.h"

namespace pelkar::testing {

// Local wall-clock time of the process zone as an instant.
inline Time localAt(int y, unsigned m, unsigned d, int hh, int mm, int ss = 0) {
  using namespace std::chrono;
  const date::local_days day{date::year(y) / date::month(m) / date::day(d)};
  return fromLocal(date::local_seconds(day) + hours(hh) + minutes(mm) + seconds(ss));
}

// A workload that runs until the test opens it, or until its job is cancelled.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  mbWorkload workload() {
    return [this](mbJob&, const CancelCtx& ctx) {
      std::unique_lock lock(mu_);
      while (!open_ && !ctx.done()) cv_.wait_for(lock, std::chrono::milliseconds(10));
      ctx.check();
    };
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class ServiceFixture {
  // First, so that they outlive the service's runners.
  FileSystem* fs_;
  std::string secret_;
  std::mutex clockMu_;
  Time now_ = Time::now();

 public:
  // `secret` signs API requests; empty, as in the sub-commands, accepts none.
  explicit ServiceFixture(FileSystem* fs = nullptr, std::string secret = "")
      : fs_(fs), secret_(std::move(secret)) {
    reopen();
  }

  // A new service over the same data directory, as after a restart.
  void reopen() {
    svc.reset();
    // The core with the two workloads whose snapshots the service's own parts read most.
    svc =
        mbNewService(dir.path(), secret_, {mbRegisterCore, mbRegisterConfig, mbRegisterFiles}, fs_);
    svc->clock = [this] {
      std::lock_guard lock(clockMu_);
      return now_;
    };
  }
  void setNow(const Time& t) {
    std::lock_guard lock(clockMu_);
    now_ = t;
  }

  // A customer set up as the API does: record, customer key, repository. `edit` changes the
  // record before it is written (app registrations, tenant, simulator).
  void addCustomer(const std::string& id, mbPolicy policy = mbDefaultPolicy(),
                   const std::function<void(mbTenant&)>& edit = nullptr) {
    mbTenant t;
    t.CustomerID = id;
    t.Name = "Kunde " + id;
    t.Policy = std::move(policy);
    t.Storage.Kind = "local";
    t.Storage.Path = dir.file("speicher");
    if (edit) edit(t);
    svc->writeEnc(id, "kunde.enc", mbTenantJSON(t));
    const std::string kek = svc->tenantKEK(id, true);
    mbStorageCfg cfg = t.Storage;
    cfg.area = "sicherung";
    mbRepoInit(CancelCtx(), mbOpenStore(dir.path(), cfg), mbSafeName(id) + "/", id, kek);
    std::lock_guard lock(svc->mu);
    svc->tenants[id] = std::make_shared<const mbTenant>(std::move(t));
  }

  TempDir dir;
  std::unique_ptr<mbService> svc;
};

}  // namespace pelkar::testing
