/*
 * Adds the provider's side of the demo to a store that already has its customers: contracts,
 * credentials, maintenance plans, prices, device dates, invoicing data, appointments and survey
 * answers. mspDemoTick first asks in a read whether anything is due and opens a write only then.
 * Three blocks run once each, guarded by a marker in the settings, while licences and devices are
 * looked at on every write and carry their own sign of being done. What mspDemoDue tests must
 * match what mspDemoTickTx completes, or every tick would write.
 */
#include "demo/msp_tick.h"

#include <exception>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "auth/vault.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/local_time.h"
#include "base/log.h"
#include "identity/module.h"
#include "m365sim/core/demo_world.h"
#include "model/create.h"
#include "model/status.h"
#include "msp/maintenance.h"
#include "msp/schedule.h"
#include "server/app.h"
#include "store/store.h"

namespace pelkar {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
namespace dm = demo;

// Set on a licence once licencePrices has visited it, with or without a price.
constexpr std::string_view kPricedMark = "demoPriced";

std::string adminName() {
  return fmt::format("{} {}", dm::kProviderPeople[0].first, dm::kProviderPeople[0].last);
}

bool hasText(const Obj& o, std::string_view key) {
  return !o.S(key).empty();
}

// A missing marker and an empty one both count as not set; the time stored in it is not looked at.
bool markerSet(const Tx& tx, std::string_view key) {
  return !tx.SettingStr(key, "").empty();
}

// The first byte of the SHA-256 digest of `s`.
unsigned firstDigestByte(std::string_view s) {
  // The cast keeps the byte within 0 to 255. A negative char would turn into a huge unsigned value
  // and change every remainder taken from it. The digest gives the same value on each run and
  // platform, which std::hash does not promise.
  return static_cast<unsigned char>(sha256(s)[0]);
}

// Adds blocks of 24 hours, not calendar days, so local clock time can shift when daylight saving
// changes. Negative days go back.
Time daysLater(const Time& t, int64_t days) {
  return t.add(hours(24 * days));
}

// A credential of the demo. The passwords are made up for the demo's customers and shown by
// the vault like any stored secret; they open nothing of this system.
struct DemoCred {
  std::string_view org;
  std::string_view title, kind;
  // Owned strings, because some rows build these at run time; a view would dangle once demoCreds
  // returns.
  std::string url, user;
  std::string_view pw;
  // Both in months. The first row has 12 and 13, so its last rotation lies one month beyond its
  // interval.
  int rotate, ageMonths;
};

std::vector<DemoCred> demoCreds() {
  // The first label of the domain becomes the tenant name: "firma.example" gives
  // "firma.onmicrosoft.com". A domain without a dot would be taken whole.
  const std::string onMicrosoft =
      std::string(dm::kLawFirm.domain.substr(0, dm::kLawFirm.domain.find('.'))) +
      ".onmicrosoft.com";
  return {
      {dm::kBakery.orgId, "Firewall Zyxel USG Flex – Admin", "cred.fw", "https://192.168.10.1",
       "admin", "Rm!3vt-Lamp-1974", 12, 13},
      {dm::kBakery.orgId, "WLAN Filiale (WPA3)", "cred.wlan",
       fmt::format("SSID {}-Team", dm::kBakery.family), "", "Milk&Garten-FUNK-36", 24, 5},
      {dm::kLawFirm.orgId, "Notfallkonto 1 (Break-Glass)", "cred.breakglass",
       "https://entra.microsoft.com", "notfall1@" + onMicrosoft, "Tp-Reserve-4m8J?z6Rn1", 12, 2},
      {dm::kLawFirm.orgId, "Firewall Zyxel – Admin", "cred.fw", "https://10.0.0.1", "admin",
       "Qd#Gx-1983-k5M", 12, 3},
      {dm::kPractice.orgId, "Praxissoftware medatixx – Administrator", "cred.vendor",
       "Server PRAXIS-SRV", "mdx-admin", "Lvo!Kanzel-7368", 0, 0},
  };
}

struct ApptRow {
  std::string_view org, technician, kind;
  std::string location;
  // The offset counts business days from today, negative for the past; hour and minute are local
  // clock time, and minutes is the length.
  int offset, hour, minute, minutes;
  // Position in the customer's list of open incidents, from 0.
  size_t index;
};

// The practice has a row for its first incident only; its second one is set to waiting at the end
// of appointments.
std::vector<ApptRow> apptPlan() {
  return {
      {dm::kBakery.orgId, "u.technik", "onsite",
       "Backstube, Gewerbering 18, 85716 Unterschleißheim", 1, 9, 0, 120, 0},
      {dm::kLawFirm.orgId, "u.support", "remote", "", 1, 14, 0, 60, 0},
      {dm::kPractice.orgId, "u.technik", "onsite",
       fmt::format("Praxis, {}, {} {}", dm::kPractice.street, dm::kPractice.postcode,
                   dm::kPractice.city),
       2, 8, 30, 180, 0},
      {dm::kLawFirm.orgId, "u.technik", "phone", "", -1, 11, 0, 30, 1},
      {dm::kBakery.orgId, "u.support", "remote", "", 3, 10, 0, 45, 1},
  };
}

// createObject by the system in a savepoint of its own; the new id, or empty when it failed.
std::string createQuietly(Tx& tx, std::string_view cls, const Props& props, const Rels& rels) {
  // The savepoint confines a failure to this one object, so the caller's other work in the
  // transaction goes on. A null result from createObject leaves the id empty as well.
  std::string id;
  try {
    tx.Savepoint([&] {
      if (const Obj* o = createObject(tx, cls, props, rels, systemActor)) id = o->ID;
    });
  } catch (const std::exception&) {
    // The id may already be set when the savepoint itself throws, and the caller must not use the
    // id of an object that was undone.
    id.clear();
  }
  return id;
}

// Fills only fields without text, so values already entered stay. Ends are counted from now: the
// bakery's contract ends in 4 months with 3 months' notice, which leaves one month to give it. The
// practice is billed by time and gets neither fee nor dates.
void customerContracts(Tx& tx, const Time& now) {
  struct Column {
    const dm::Customer* c;
    Props values;
  };
  const std::string bakeryWeb =
      fmt::format("https://www.{0}\nhttps://shop.{0}", dm::kBakery.domain);
  const std::string lawWeb =
      fmt::format("https://www.{0}\nhttps://mandanten.{0}", dm::kLawFirm.domain);
  const Column columns[] = {
      {&dm::kBakery,
       {{"contractType", "quota"},
        {"monthlyFee", 690},
        {"contractStart", "2024-01-01T00:00:00Z"},
        {"contractEnd", formatRFC3339(addMonths(now, 4))},
        {"noticeMonths", 3},
        {"websites", bakeryWeb},
        {"billingEmail", fmt::format("buchhaltung@{}", dm::kBakery.domain)}}},
      {&dm::kLawFirm,
       {{"contractType", "flat"},
        {"monthlyFee", 1490},
        {"contractStart", "2023-07-01T00:00:00Z"},
        {"contractEnd", formatRFC3339(addMonths(now, 14))},
        {"noticeMonths", 3},
        {"websites", lawWeb},
        {"billingEmail", fmt::format("buchhaltung@{}", dm::kLawFirm.domain)}}},
      {&dm::kPractice,
       {{"contractType", "time"},
        {"websites", fmt::format("https://www.{}", dm::kPractice.domain)}}},
  };
  for (const Column& col : columns) {
    const Obj* org = tx.Get(col.c->orgId);
    // A customer that is no longer in the store is passed over, and the others are still filled.
    if (!org) continue;
    Obj* o = tx.Mut(org);
    for (const auto& [k, v] : col.values) {
      if (!hasText(*o, k)) o->P[k] = v;
    }
  }
}

void supplierContracts(Tx& tx, const Time& now) {
  // The ids are collected first, so that nothing is changed while the live list is being walked.
  std::vector<std::string> ids;
  for (const Obj* c : tx.Live("ProviderContract")) ids.push_back(c->ID);
  for (size_t i = 0; i < ids.size(); ++i) {
    Obj* c = tx.Mut(ids[i]);
    if (hasText(*c, "contractEnd")) continue;
    // Spreads the ends: 4, 9 and 14 months from now for the first three, plus 3 days each. i also
    // counts contracts that are skipped, so each keeps the slot of its position.
    c->SetT("contractEnd", daysLater(addMonths(now, int64_t(5 * i + 4)), 3));
    c->P["noticeMonths"] = 3;
  }
}

void credentials(Tx& tx, std::string_view key, const Time& now) {
  for (const DemoCred& r : demoCreds()) {
    // The object comes before its secret because the seal and the entry key both need the new id.
    const std::string id = createQuietly(tx, "Credential",
                                         {{"displayName", std::string(r.title)},
                                          {"kind", std::string(r.kind)},
                                          {"url", r.url},
                                          {"username", r.user},
                                          {"rotateMonths", r.rotate}},
                                         {{"org", {std::string(r.org)}}});
    if (id.empty()) continue;
    std::string sealed;
    try {
      // Sealed as the vault's own route seals a secret typed in, so the route shows it.
      sealed = vaultSeal(key, id, r.pw);
    } catch (const std::exception&) {
      // The credential stays without a secret, and hasSecret is not set for it.
      continue;
    }
    // The sealed text goes to the separate secrets map; the object itself only learns that a
    // secret exists.
    tx.Secrets()[vaultEntryKey(id)] = sealed;
    Obj* c = tx.Mut(id);
    c->P["hasSecret"] = true;
    c->SetT("lastRotated", addMonths(now, -r.ageMonths));
  }
}

void maintenancePackage(Tx& tx, const Time& now) {
  // Every plan refers to this customer, so without it there is nothing to create.
  if (!tx.Get(dm::kLawFirm.orgId)) return;
  for (const maintTpl& t : maintTemplates()) {
    // The accounts review is due at once, so the maintenance job has something to do.
    const Time due = t.Key == "mt-accounts" ? now.add(-hours(1)) : firstDue(now, t.Interval);
    createQuietly(tx, "MaintenancePlan",
                  {{"displayName", std::string(t.Title)},
                   {"interval", std::string(t.Interval)},
                   {"active", true},
                   {"minutes", t.Minutes},
                   {"checklist", std::string(t.Checklist)},
                   {"why", std::string(t.Why)},
                   {"templateKey", std::string(t.Key)},
                   {"nextDue", formatRFC3339(due)}},
                  {{"org", {std::string(dm::kLawFirm.orgId)}}});
  }
}

// Shared by mspDemoDue and licencePrices, so both mean the same licences. One without skuPart is
// not due, but becomes so once it gets one.
bool licenceOpen(const Obj& l) {
  return !l.B(kPricedMark) && hasText(l, "skuPart");
}

// The warranty end doubles as the done sign: deviceDates sets it, and the device is not touched
// again.
bool deviceOpen(const Obj& d) {
  return hasText(d, "intuneId") && !hasText(d, "warrantyEnd");
}

void licencePrices(Tx& tx) {
  std::vector<std::string> ids;
  for (const Obj* l : tx.Live("License")) {
    if (licenceOpen(*l)) ids.push_back(l->ID);
  }
  for (const std::string& id : ids) {
    Obj* l = tx.Mut(id);
    const std::string sku = l->S("skuPart"), org = l->R1("org");
    const auto price = demoLicPrice().find(sku);
    // The practice's licences and those with an unlisted SKU get no price, yet are marked below.
    if (price != demoLicPrice().end() && org != dm::kPractice.orgId) {
      int64_t qty = l->I("assigned");
      // Leaves the bakery's bill one short of what is assigned, for example 5 assigned and 4
      // billed, so that the demo has a difference to show. The test for more than 0 keeps the
      // quantity from going negative.
      if (org == dm::kBakery.orgId && sku == "SPB" && qty > 0) --qty;
      l->P["salePrice"] = price->second;
      l->P["billedQty"] = qty;
    }
    // Marked even without a price; otherwise the licence would stay due and every tick would
    // write.
    l->P[std::string(kPricedMark)] = true;
  }
}

void deviceDates(Tx& tx, const Time& now) {
  std::vector<std::string> ids;
  for (const char* cls : {"WindowsComputer", "MobileDevice"}) {
    for (const Obj* d : tx.Live(cls)) {
      if (deviceOpen(*d)) ids.push_back(d->ID);
    }
  }
  for (const std::string& id : ids) {
    Obj* d = tx.Mut(id);
    const unsigned h = firstDigestByte(d->S("displayName"));
    // The age follows from the name: 6 to 47 months plus 0 to 26 days. A first byte of 100 gives
    // 100 % 42 + 6 = 22 months and 100 % 27 = 19 days. With 36 months of warranty, some devices
    // are still covered and others are not.
    const Time bought = daysLater(addMonths(now, -int64_t(h % 42 + 6)), -int64_t(h % 27));
    d->SetT("purchaseDate", bought);
    d->SetT("warrantyEnd", addMonths(bought, 36));
  }
}

void invoicing(Tx& tx) {
  const Props values{{"sellerStreet", "Lilienthalallee 29"},
                     {"sellerZip", "80939"},
                     {"sellerCity", "München"},
                     {"sellerVatId", "DE123456789"},
                     {"sellerEmail", fmt::format("rechnung@{}", dm::kProviderDomain)},
                     {"sellerPhone", "089 1234567"},
                     {"sellerContact", adminName()},
                     {"sellerIban", "DE89370400440532013000"},
                     {"sellerBic", "COBADEFFXXX"},
                     {"invoicePrefix", "RE-"},
                     {"invoiceNextNo", 1},
                     {"paymentDays", 14},
                     {"vatRate", 19}};
  auto settings = tx.Settings();
  for (const auto& [k, v] : values) {
    // Presence decides here, not text: a setting stored as empty also stays as it is, and an
    // invoice number already counted up is not reset to 1.
    if (!tx.D().Settings.contains(k.view())) settings[k.view()] = v;
  }
}

void addresses(Tx& tx) {
  for (const dm::Customer* c : {&dm::kBakery, &dm::kLawFirm, &dm::kPractice}) {
    const Obj* o = tx.Get(c->orgId);
    // Checked before Mut, so a customer with an address is not opened for writing.
    if (!o || hasText(*o, "address")) continue;
    tx.Mut(o)->P["address"] = fmt::format("{}\n{} {}", c->street, c->postcode, c->city);
  }
}

void onboarding(Tx& tx, const Time& now) {
  const Obj* law = tx.Get(dm::kLawFirm.orgId);
  if (!law) return;
  const std::string by = adminName();
  const Time done = addMonths(now, -8);
  auto item = [&](const Time& at, std::string note) {
    return Json{{"at", formatRFC3339(at)}, {"by", by}, {"note", std::move(note)}};
  };
  Obj* o = tx.Mut(law);
  // Unlike the contract fields, these two are overwritten without a check; only the marker of the
  // block keeps this to one run.
  o->P["buyerReference"] = "Bestellung 2026-IT-01";
  o->P["onboarding"] = Json{
      {"gdap", item(done,
                    "GDAP-Beziehung 730 Tage, Rollen: Helpdesk-, Benutzer-, "
                    "Intune-Administrator")},
      {"welcome", item(done, "")},
      {"kickoff",
       item(daysLater(done, -2), fmt::format("Freigaben erteilt ausschließlich Dr. {} (Partnerin)",
                                             dm::kLawFirmPeople[0].last))}};
}

void appointments(Tx& tx, const Time& now) {
  // Open incidents per customer in creation order, without those of maintenance plans.
  std::map<std::string, std::vector<std::string>, std::less<>> open;
  for (const Obj* i : tx.Live("Incident")) {
    const std::string org = i->R1("org");
    if (org.empty() || isFinishedStatus(i->S("status"))) continue;
    auto plan = i->Rel.find("maintenancePlan");
    if (plan != i->Rel.end() && !plan->second.empty()) continue;
    open[org].push_back(i->ID);
  }
  const date::local_days today = date::floor<date::days>(toLocal(now));
  for (const ApptRow& r : apptPlan()) {
    auto list = open.find(r.org);
    // A customer with too few open incidents simply gets fewer appointments.
    if (list == open.end() || r.index >= list->second.size()) continue;
    const Obj* wi = tx.Get(list->second[r.index]);
    // Day and time are put together as local clock time and only then converted, so 9:00 stays
    // 9:00 on either side of a daylight saving change.
    const Time start = fromLocal(date::local_seconds(demoBusinessDay(today, r.offset)) +
                                 hours(r.hour) + minutes(r.minute));
    const Time end = start.add(minutes(r.minutes));
    const std::string id = createQuietly(
        tx, "Appointment",
        {{"displayName", fmt::format("{}: {}", apptKindLabel(r.kind), wi->S("title"))},
         {"start", formatRFC3339(start.utc())},
         {"end", formatRFC3339(end.utc())},
         {"kind", std::string(r.kind)},
         {"location", r.location},
         {"status", "planned"}},
        {{"workItem", {wi->ID}},
         {"technician", {std::string(r.technician)}},
         {"org", {std::string(r.org)}}});
    // Rows with a negative offset start before now and end up done; the others stay planned.
    if (!id.empty() && start < now) tx.Mut(id)->P["status"] = "done";
  }
  // The practice's second call waits for its visit.
  if (auto p = open.find(dm::kPractice.orgId); p != open.end() && p->second.size() >= 2) {
    tx.Mut(p->second[1])->P["status"] = "WaitAppt";
  }
}

void surveys(Tx& tx) {
  std::vector<std::string> ids;
  for (const Obj* i : tx.Live("Incident")) {
    if (i->S("status") != "Closed") continue;
    auto score = i->P.find("csatScore");
    // A missing score, one that is not a number and a 0 all count as unanswered; a real answer is
    // kept.
    if (score != i->P.end() && score->second.is_number() && i->I("csatScore") > 0) continue;
    ids.push_back(i->ID);
  }
  for (size_t n = 0; n < ids.size(); ++n) {
    Obj* o = tx.Mut(ids[n]);
    int64_t score = 0;
    if (n == 0) {
      score = 5;
      o->P["csatComment"] = "Schnell und freundlich, danke!";
    } else if (n == 1) {
      score = 2;
      o->P["csatComment"] = "Hat leider drei Tage gedauert, bis sich jemand gemeldet hat.";
      o->P["csatFollowUp"] = true;
    } else {
      // 3 to 5, fixed by the id: a first byte of 100 gives 100 % 3 + 3 = 4. Only the second survey
      // gets a bad score and a follow-up.
      score = int64_t(firstDigestByte(o->ID) % 3 + 3);
    }
    const Time closed = o->T("closedDate");
    // Without a closing date, the last modification stands in for the time of sending.
    o->SetT("csatSent", closed.isZero() ? o->Modified : closed);
    o->P["csatScore"] = score;
  }
}

void writeMarker(Tx& tx, std::string_view key, const Time& now) {
  tx.Settings()[key] = formatRFC3339(now);
}

}  // namespace

const std::map<std::string, std::string, std::less<>>& demoLicPrice() {
  // The prices are text with a decimal comma and go into salePrice unchanged. The transparent
  // comparison allows lookups by string_view without building a string.
  static const std::map<std::string, std::string, std::less<>> kPrices{
      {"SPB", "22,00"},
      {"O365_BUSINESS_ESSENTIALS", "6,50"},
      {"O365_BUSINESS_PREMIUM", "13,50"},
      {"EXCHANGESTANDARD", "4,20"}};
  return kPrices;
}

// The result is never a Saturday or Sunday; public holidays are not considered. A start on a
// weekend first slides in the direction of travel, then the steps are counted: Friday with 1 gives
// Monday, Saturday with 0 gives Monday and with 1 Tuesday. Negative offsets begin at yesterday, so
// even the start lies in the past.
date::local_days demoBusinessDay(date::local_days today, int offset) {
  const date::days step{offset < 0 ? -1 : 1};
  auto weekend = [](date::local_days d) {
    const date::weekday w{d};
    return w == date::Saturday || w == date::Sunday;
  };
  date::local_days d = offset < 0 ? today - date::days{1} : today;
  while (weekend(d)) d += step;
  for (int n = offset < 0 ? -offset : offset; n > 0; --n) {
    d += step;
    while (weekend(d)) d += step;
  }
  return d;
}

// Read-only and cheapest test first: the markers, then licences, then devices, stopping at the
// first hit.
bool mspDemoDue(const Tx& tx) {
  for (std::string_view m : {kMspDemoBase, kMspDemoSched, kMspDemoCsat}) {
    if (!markerSet(tx, m)) return true;
  }
  for (const Obj* l : tx.Live("License")) {
    if (licenceOpen(*l)) return true;
  }
  for (const char* cls : {"WindowsComputer", "MobileDevice"}) {
    for (const Obj* d : tx.Live(cls)) {
      if (deviceOpen(*d)) return true;
    }
  }
  return false;
}

void mspDemoTickTx(Tx& tx, std::string_view vaultKey, const Time& now) {
  if (!markerSet(tx, kMspDemoBase)) {
    // Marker and block share the caller's transaction. A single object that fails in createQuietly
    // does not hold the marker back, so it is not tried again later.
    writeMarker(tx, kMspDemoBase, now);
    customerContracts(tx, now);
    supplierContracts(tx, now);
    credentials(tx, vaultKey, now);
    maintenancePackage(tx, now);
  }
  // Outside the marked blocks because licences and devices can appear after the first run.
  licencePrices(tx);
  deviceDates(tx, now);
  if (!markerSet(tx, kMspDemoSched)) {
    writeMarker(tx, kMspDemoSched, now);
    invoicing(tx);
    addresses(tx);
    onboarding(tx, now);
    appointments(tx, now);
  }
  if (!markerSet(tx, kMspDemoCsat)) {
    writeMarker(tx, kMspDemoCsat, now);
    surveys(tx);
  }
}

void mspDemoTick(App& app) {
  // Needed here because the seeding step calls this function directly, without a demo check of its
  // own.
  if (!app.demo) return;
  try {
    // Most calls find nothing to do; they leave the store clean, so nothing is saved for them.
    if (!app.store().Read([](const Tx& tx) { return mspDemoDue(tx); })) return;
    // One time for the whole run, so all dates derived from it fit together.
    const Time now = Time::now().utc();
    const std::string& key = vaultKey(app);
    // Another run may have done the work since the read; mspDemoTickTx tests the markers and
    // objects again, so nothing is created twice.
    app.store().Write([&](Tx& tx) { mspDemoTickTx(tx, key, now); });
  } catch (const std::exception& e) {
    // A failure is only logged, so neither the start nor the demo loop ends because of it, and the
    // next tick tries again.
    logf("Demo-Anbieterdaten: {}", e.what());
  }
}

}  // namespace pelkar
