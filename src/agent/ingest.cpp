// What a report of a managed computer becomes in the store, and the performance history.
#include <algorithm>
#include <cmath>
#include <utility>

#include "agent/agent.h"
#include "base/text.h"
#include "model/history.h"
#include "store/store.h"

namespace pelkar {
namespace {

// A value that is blank after trimming leaves the stored one in place, so a report that lacks a
// field does not erase what an earlier one gave.
void setTrimmed(Obj& pc, std::string_view key, std::string_view value) {
  const std::string_view v = trimSpace(value);
  if (!v.empty()) pc.P[key] = std::string(v);
}

Json invDisks(const std::vector<Disk>& disks) {
  Json out = Json::array();
  for (const Disk& d : disks) {
    out.push_back(
        {{"mount", d.mount}, {"total", d.total}, {"free", d.free}, {"pct", round1(d.pct)}});
  }
  return out;
}

Json invServices(const std::vector<Service>& services) {
  Json out = Json::array();
  for (const Service& s : services) {
    out.push_back({{"name", s.name}, {"display", s.display}, {"status", s.status}});
  }
  return out;
}

Json invPrinters(const std::vector<PrinterInfo>& printers) {
  Json out = Json::array();
  for (const PrinterInfo& p : printers) {
    out.push_back({{"name", p.name},
                   {"model", p.model},
                   {"driver", p.driver},
                   {"ip", p.ip},
                   {"port", p.port},
                   {"shared", p.shared},
                   {"default", p.isDefault},
                   {"local", p.local}});
  }
  return out;
}

// The account after the domain ("FIRMA\mmuster" gives "mmuster").
std::string_view accountName(std::string_view loggedIn) {
  const size_t cut = loggedIn.rfind('\\');
  return cut == std::string_view::npos ? loggedIn : loggedIn.substr(cut + 1);
}

// Works on the caller's copy of the "inv" block; ingest writes that block back once this returns.
// The hooks in `mon` are optional, and an unset one is skipped while the block is still filled.
void takeInventory(const AgentMonitoring& mon, Tx& tx, Obj& pc, const Inventory& inv, Json& block,
                   const Time& now) {
  setTrimmed(pc, "cpu", inv.cpu_model);
  setTrimmed(pc, "model", inv.model);
  setTrimmed(pc, "manufacturer", inv.make);
  setTrimmed(pc, "serialNumber", inv.serial);
  setTrimmed(pc, "domain", inv.domain);
  setTrimmed(pc, "dnsName", inv.dns_name);
  setTrimmed(pc, "loggedOnUser", inv.logged_in);
  if (inv.cores > 0) pc.P["cores"] = inv.cores;
  // The shift divides by 1048576: a total of 8589934592 becomes 8192. A total of 0 counts as not
  // reported and keeps the earlier figure.
  if (inv.ram_total != 0) pc.P["ramMB"] = inv.ram_total >> 20;
  pc.P["uptimeSec"] = inv.uptime;
  block["software"] = inv.software;
  // An absent list keeps the printers already in the block, whereas a list that is present but
  // empty replaces them with an empty array.
  if (inv.printers) {
    block["printers"] = invPrinters(*inv.printers);
    if (mon.ingestPrinters) mon.ingestPrinters(tx, pc, *inv.printers, now, "Agent");
  }
  if (inv.media && mon.ingestMedia) mon.ingestMedia(tx, pc, *inv.media, now);
  if (inv.events && mon.ingestWinEvents) mon.ingestWinEvents(tx, pc, *inv.events, now);
  pc.SetT("lastInventory", now);

  // The first user seen at the console becomes the primary user; a later one never replaces it.
  if (inv.logged_in.empty() || !pc.R1("primaryUser").empty()) return;
  const std::string_view account = trimSpace(accountName(inv.logged_in));
  if (account.empty()) return;
  // An account without a matching User sets nothing, so the relation stays open and a later report
  // can still fill it.
  if (const Obj* u = tx.Find("User", "userName", account)) pc.Rel["primaryUser"] = {u->ID};
}

}  // namespace

// Adding 0.5 before the cut rounds a half upwards for values from 0 up: 12.25 becomes 123.0 and
// then 12.3, while 12.34 becomes 123.9 and then 12.3.
double round1(double x) {
  return std::trunc(x * 10 + 0.5) / 10;
}

// With the last entry at 1000, a sample at 1039 replaces it, one at 1040 is appended, and one at
// 990 is sorted in. Each path that lengthens the list also cuts it back to kMaxSamples.
void addSample(Tx& tx, std::string_view computerID, const Sample& s) {
  const PerfList* list = nullptr;
  if (auto it = tx.D().Perf.find(computerID); it != tx.D().Perf.end() && it->second.isList()) {
    list = &it->second;
  }
  PerfSample entry = PerfSample::fromJson(sampleJson(s));
  if (list && !list->empty()) {
    const int64_t last = list->back().time();
    if (s.t >= last && s.t - last < 40) {
      tx.PerfReplaceLast(computerID, std::move(entry));
      return;
    }
    if (s.t < last) {
      // A late sample is rare: the whole list is journaled and put back in order.
      std::vector<PerfSample>& all = tx.Perf()[computerID].samples();
      all.push_back(std::move(entry));
      // The sort is stable, so a late sample lands behind entries of the same second. Trimming
      // takes from the front, so in a full list a sample older than the rest is itself dropped.
      std::stable_sort(all.begin(), all.end(), [](const PerfSample& a, const PerfSample& b) {
        return a.time() < b.time();
      });
      if (all.size() > kMaxSamples) {
        all.erase(all.begin(), all.begin() + std::ptrdiff_t(all.size() - kMaxSamples));
      }
      return;
    }
  }
  tx.PerfAppend(computerID, std::move(entry));
  // Looked up again because `list` is null when this append started the computer's history.
  const size_t n = tx.D().Perf.find(computerID)->second.size();
  if (n > kMaxSamples) tx.PerfDropOldest(computerID, n - kMaxSamples);
}

// Evaluation runs last, when this report's inventory, samples and online state are already in the
// transaction.
void ingest(const AgentMonitoring& mon, Tx& tx, Obj& pc, const reportReq& rep, const Time& now) {
  if (!rep.hostname.empty()) pc.P["displayName"] = rep.hostname;
  if (!rep.os.empty()) pc.P["os"] = rep.os;
  if (!rep.ip.empty()) pc.P["ipAddress"] = rep.ip;

  Json block = Json::object();
  // Starting from the stored block keeps the services, software and printers when a report omits
  // them; the disks are replaced each time.
  if (auto it = pc.P.find("inv"); it != pc.P.end() && it->second.is_object()) block = it->second;
  block["disks"] = invDisks(rep.disks);
  if (rep.services) block["services"] = invServices(*rep.services);
  if (rep.inventory) takeInventory(mon, tx, pc, *rep.inventory, block, now);
  pc.P["inv"] = std::move(block);

  Sample current{now.sec, SampleValues{{"cpu", round1(rep.cpu)}, {"mem", round1(rep.mem)}}};
  // The history holds the complement of the disk's `pct`, unlike the block, which holds `pct`
  // itself: 25.0 there is 75.0 here.
  for (const Disk& d : rep.disks) (*current.v)["disk:" + d.mount] = round1(100 - d.pct);
  // Late samples of rounds the server missed: within the last day and before this one.
  for (const Sample& b : rep.buffered) {
    // Both bounds are exclusive: with now at 100000, times from 13601 to 99999 pass. They go in
    // before the current sample, so that one still meets the newest entry of the list.
    if (b.v && b.t > now.sec - 24 * 3600 && b.t < now.sec) addSample(tx, pc.ID, b);
  }
  addSample(tx, pc.ID, current);

  // Read before the flag is cleared below, so the history gets an entry only on the change from
  // offline to online and not with each report.
  auto off = pc.P.find("offline");
  const bool wasOffline = off != pc.P.end() && off->second.is_boolean() && off->second.get<bool>();
  pc.P["offline"] = false;
  pc.P["onlineState"] = "online";
  pc.SetT("lastSeen", now);
  if (wasOffline) {
    addHist(tx, pc, Actor{"", std::string(kHealthService)}, "Heartbeat wieder empfangen", {});
  }
  if (mon.evaluate) mon.evaluate(tx, pc, now);
}

}  // namespace pelkar
