// The monthly billing in process: the contract arithmetic over fixture stores, the period's
// bounds in local time, the reading of typed money, the numbering of closes and the invoice's
// figures and address rules.

#include <gtest/gtest.h>

#include <algorithm>

#include "base/local_time.h"
#include "msp/billing.h"
#include "msp/billing_docs.h"
#include "msp/money.h"
#include "msp/xrechnung.h"
#include "store/read_slices.h"
#include "store/store.h"
#include "support/clocked_store.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

const Time kNow = *parseRFC3339("2025-06-03T08:15:00Z");

class Billing : public ::testing::Test {
 protected:
  void SetUp() override {
    store = testing::openClockedStore(tmp, kNow);
    buildZipCity();
  }
  std::string org(Props p) {
    return store->Write([&](Tx& tx) {
      Obj o;
      o.Class = "Organisation";
      o.P = std::move(p);
      return tx.Add(std::move(o))->ID;
    });
  }
  // A ticket of the customer with one time entry per (local time, minutes).
  std::string ticket(const std::string& orgID, std::vector<std::pair<std::string, int>> times,
                     bool notBillable = false, const std::string& parent = "",
                     const std::string& cls = "Incident") {
    return store->Write([&](Tx& tx) {
      Obj o;
      o.Class = cls;
      o.P["title"] = "Drucker";
      o.P["ticketNo"] = "T-" + std::to_string(++seq);
      o.P["notBillable"] = notBillable;
      o.Rel["org"] = {orgID};
      if (!parent.empty()) o.Rel["parentWorkItem"] = {parent};
      for (auto& [at, min] : times) {
        LogEntry e;
        e.At = *parseRFC3339(at);
        e.By = "Tech";
        e.Text = "Arbeit";
        e.Minutes = min;
        o.Log.push_back(e);
      }
      return tx.Add(std::move(o))->ID;
    });
  }
  std::vector<billOrg> bill(const std::string& month, bool entries = false) {
    return store->Read([&](const Tx& tx) {
      const Month m = parseMonth(month, tx.now());
      return computeBilling(
          tx, [](std::string_view) { return true; }, m.from, m.to, "", entries);
    });
  }
  testing::TempDir tmp;
  std::unique_ptr<Store> store;
  int seq = 0;
};

TEST_F(Billing, ContractsGiveTheirPositions) {
  struct Case {
    const char* name;
    Props p;
    int minutes;
    std::vector<std::tuple<std::string, double, std::string, double, double>> positions;
    double total;
  };
  const std::vector<Case> cases = {
      {"flat",
       {{"displayName", "A"},
        {"contractType", "flat"},
        {"monthlyFee", 490.0},
        {"contractMinutes", 600.0},
        {"hourlyRate", 95.0}},
       690,
       {{"Managed-Service-Pauschale 05/2024", 1, "Monat", 490, 490},
        {"Mehraufwand über Kontingent 05/2024", 1.5, "Std.", 95, 142.5}},
       632.5},
      {"flat without quota",
       {{"displayName", "B"},
        {"contractType", "flat"},
        {"monthlyFee", 490.0},
        {"hourlyRate", 95.0}},
       690,
       {{"Managed-Service-Pauschale 05/2024", 1, "Monat", 490, 490}},
       490},
      {"quota 0",
       {{"displayName", "C"},
        {"contractType", "quota"},
        {"monthlyFee", 300.0},
        {"hourlyRate", 95.0}},
       120,
       {{"Stundenkontingent 05/2024 (0,00 Std.)", 1, "Monat", 300, 300},
        {"Mehraufwand über Kontingent 05/2024", 2, "Std.", 95, 190}},
       490},
      {"effort",
       {{"displayName", "D"}, {"contractType", "time"}},
       100,
       {{"IT-Dienstleistungen 05/2024 lt. Leistungsnachweis", 1.67, "Std.", 130, 217.1}},
       217.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = org(c.p);
    ticket(id, {{"2024-05-10T10:00:00Z", c.minutes}});
    const auto recs = store->Read([&](const Tx& tx) {
      const Month m = parseMonth("2024-05", tx.now());
      return computeBilling(
          tx, [](std::string_view) { return true; }, m.from, m.to, id, false);
    });
    ASSERT_EQ(recs.size(), 1u);
    const billOrg& b = recs[0];
    ASSERT_EQ(b.Positions.size(), c.positions.size());
    for (size_t i = 0; i < c.positions.size(); ++i) {
      const auto& [text, qty, unit, price, total] = c.positions[i];
      EXPECT_EQ(b.Positions[i].Text, text);
      EXPECT_DOUBLE_EQ(b.Positions[i].Qty, qty);
      EXPECT_EQ(b.Positions[i].Unit, unit);
      EXPECT_DOUBLE_EQ(b.Positions[i].Price, price);
      EXPECT_DOUBLE_EQ(b.Positions[i].Total, total);
    }
    EXPECT_DOUBLE_EQ(b.Total, c.total);
    EXPECT_EQ(b.Minutes, c.minutes);
  }
}

TEST_F(Billing, PeriodBoundsNotBillableParentsAndLicences) {
  const std::string id = org({{"displayName", "Kunde"}});
  // 1 May 00:00 Berlin is 30 April 22:00 UTC; 1 June 00:00 Berlin is 31 May 22:00 UTC.
  ticket(id, {{"2024-04-30T22:00:00Z", 30}, {"2024-05-31T22:00:00Z", 40}});
  const std::string parent = ticket(id, {}, true);
  ticket(id, {{"2024-05-02T08:00:00Z", 45}}, false, parent, "ManualActivity");
  store->Write([&](Tx& tx) {
    Obj l;
    l.Class = "License";
    l.P["displayName"] = "Business Standard";
    l.P["billedQty"] = 3.0;
    l.P["salePrice"] = "12,50 €";
    l.Rel["org"] = {id};
    tx.Add(l);
    l.P["m365Removed"] = true;
    tx.Add(l);
  });
  const auto recs = bill("2024-05", true);
  ASSERT_EQ(recs.size(), 1u);
  const billOrg& b = recs[0];
  EXPECT_EQ(b.Minutes, 30);
  EXPECT_EQ(b.FreeMin, 45);
  EXPECT_EQ(b.EntryCount, 2);
  ASSERT_EQ(b.Entries.size(), 2u);
  EXPECT_EQ(b.Entries[1].Ticket, "T-2");
  EXPECT_FALSE(b.Entries[1].Billable);
  ASSERT_EQ(b.Positions.size(), 2u);
  EXPECT_EQ(b.Positions[1].Text, "Microsoft 365: Business Standard");
  EXPECT_DOUBLE_EQ(b.Positions[1].Total, 37.5);
  EXPECT_EQ(b.Positions[1].Unit, "Lizenz/Monat");

  std::string json;
  JsonWriter w(json);
  writeBillOrg(w, b);
  EXPECT_EQ(json.find("\"org\""), 1u);
  EXPECT_LT(json.find("\"positions\""), json.find("\"entries\""));
  EXPECT_NE(json.find("\"closed\":null"), std::string::npos);
}

TEST_F(Billing, ParseMoneyAndMonth) {
  const std::vector<std::pair<std::string, double>> money = {{"1.234,56 €", 1234.56},
                                                             {"12,50", 12.5},
                                                             {"12.50", 12.5},
                                                             {"1 200", 1200},
                                                             {"1.234", 1.234},
                                                             {"-5", -5},
                                                             {"abc", 0},
                                                             {"inf", 0},
                                                             {"NaN", 0},
                                                             {"0x10", 0},
                                                             {"1e999", 0},
                                                             {"", 0},
                                                             {"1e3", 1000},
                                                             {"1,2,3", 0}};
  for (const auto& [text, v] : money) EXPECT_DOUBLE_EQ(parseMoney(text), v) << text;

  const Month may = parseMonth("2024-05", kNow);
  EXPECT_TRUE(may.given);
  EXPECT_EQ(formatRFC3339(may.from), "2024-04-30T22:00:00Z");
  EXPECT_EQ(formatRFC3339(may.to), "2024-05-31T22:00:00Z");
  for (const char* bad : {"2024-5", "", "2024-13", "2024-00", "2024-05x"}) {
    const Month m = parseMonth(bad, kNow);
    EXPECT_FALSE(m.given) << bad;
    EXPECT_EQ(m.key, "2025-06") << bad;
  }
  EXPECT_EQ(deNum(1234.5), "1234,50");
  EXPECT_EQ(eur(1234.5), "1.234,50 €");
  EXPECT_EQ(eur(0), "0,00 €");
  EXPECT_EQ(eur(-1234567.891), "-1.234.567,89 €");
  EXPECT_EQ(amt(632.5), "632.50");
  for (auto [v, s] : std::vector<std::pair<double, std::string>>{
           {1.5, "1.5"}, {2, "2"}, {1.67, "1.67"}, {19, "19"}}) {
    EXPECT_EQ(qtyStr(v), s);
  }
}

TEST_F(Billing, InvoiceNumbersFollowTheCounter) {
  const std::string id = org({{"displayName", "Kunde"}});
  const std::vector<std::string> nos = store->Write([&](Tx& tx) {
    Obj& o = *tx.Mut(id);
    const std::string a = invoiceNo(tx, o, "2024-05");
    const std::string again = invoiceNo(tx, o, "2024-05");
    tx.Settings()["invoiceNextNo"] = 12345.0;
    tx.Settings()["invoicePrefix"] = "AR";
    const std::string b = invoiceNo(tx, o, "2024-06");
    return std::vector<std::string>{a, again, b};
  });
  EXPECT_EQ(nos, (std::vector<std::string>{"RE-2025-0001", "RE-2025-0001", "AR2025-12345"}));
}

// A month closed at 0 that later has positions: its number would go out with an amount the
// close never saw, so the invoice is refused until the month is closed again.
TEST_F(Billing, InvoiceAfterAClosedZeroMonthIsRefused) {
  store->Write([&](Tx& tx) {
    for (const auto& [k, v] :
         std::vector<std::pair<std::string, std::string>>{{"companyName", "Muster IT"},
                                                          {"sellerStreet", "Ring 1"},
                                                          {"sellerZip", "10115"},
                                                          {"sellerCity", "Berlin"},
                                                          {"sellerEmail", "a@b.example"},
                                                          {"sellerPhone", "030 1"},
                                                          {"sellerContact", "Erika"},
                                                          {"sellerIban", "DE89370400440532013000"},
                                                          {"sellerTaxNo", "12/345/67890"}}) {
      tx.Settings()[k] = v;
    }
  });
  const std::string id = org({{"displayName", "Kunde"},
                              {"contractType", "time"},
                              {"email", "k@kunde.example"},
                              {"address", "Weg 1, 12345 Stadt"}});
  ticket(id, {{"2024-05-10T10:00:00Z", 60}});
  const auto build = [&](double closedTotal) {
    return store->Write([&](Tx& tx) {
      tx.Mut(id)->P["billing"] =
          Json{{"2024-05", {{"at", "2024-06-01T08:00:00Z"}, {"total", closedTotal}}}};
      const Month m = parseMonth("2024-05", tx.now());
      const auto recs = computeBilling(
          tx, [](std::string_view) { return true; }, m.from, m.to, id, false);
      return buildXRechnung(tx, *tx.Get(id), recs.at(0), m);
    });
  };
  const XRechnung refused = build(0);
  ASSERT_EQ(refused.missing.size(), 1u);
  EXPECT_EQ(refused.missing[0],
            "Abrechnung seit dem Abschluss geändert – Monat wieder öffnen und neu abschließen");
  EXPECT_TRUE(refused.doc.empty());
  // Closed at the amount it has: numbered at the download, once, with the tax number only.
  const XRechnung ok = build(130);
  EXPECT_TRUE(ok.missing.empty());
  EXPECT_EQ(ok.number, "RE-2025-0001");
  EXPECT_NE(ok.doc.find("<cbc:ID>FC</cbc:ID>"), std::string::npos);
  EXPECT_NE(ok.doc.find("<cbc:TaxAmount currencyID=\"EUR\">24.70</cbc:TaxAmount>"),
            std::string::npos);
  EXPECT_EQ(build(130).number, "RE-2025-0001");

  store->Write([&](Tx& tx) { tx.Mut(id)->P["address"] = "Weg 1\nStadt"; });
  EXPECT_EQ(build(130).missing,
            std::vector<std::string>{"Kunde: Anschrift (Straße, darunter „PLZ Ort“)"});
}

TEST_F(Billing, SplitAddress) {
  struct Case {
    const char* text;
    Address want;
  } cases[] = {
      {"Hauptstr. 5, 80331 München", {"Hauptstr. 5", "80331", "München"}},
      {"Firma\nHauptstr. 5\n80331 München", {"Hauptstr. 5", "80331", "München"}},
      {"D-80331 München", {"", "80331", "München"}},
      {"Hauptstr. 5\nMünchen", {"Hauptstr. 5", "", ""}},
      {"", {"", "", ""}},
  };
  for (const Case& c : cases) {
    const Address a = splitAddress(c.text);
    EXPECT_EQ(a.street, c.want.street) << c.text;
    EXPECT_EQ(a.zip, c.want.zip) << c.text;
    EXPECT_EQ(a.city, c.want.city) << c.text;
  }
}

// In short reads, here one object a read, the records are those of a single read; a ticket a
// writer removes between the first two reads is left out, the others count once each.
TEST_F(Billing, ShortReadsAnswerAsOneReadBesideAWriter) {
  const std::string id = org({{"displayName", "Kunde"},
                              {"contractType", "quota"},
                              {"monthlyFee", 100.0},
                              {"contractMinutes", 60.0}});
  std::vector<std::string> tickets;
  for (int day = 2; day <= 5; ++day) {
    tickets.push_back(ticket(id, {{"2024-05-0" + std::to_string(day) + "T08:00:00Z", 30},
                                  {"2024-05-06T08:00:00Z", 10}}));
  }
  const Month m = parseMonth("2024-05", kNow);
  SliceSeams seams;
  seams.slice = std::chrono::steady_clock::duration::zero();
  const auto json = [](const std::vector<billOrg>& recs) {
    std::string out;
    JsonWriter w(out);
    for (const billOrg& b : recs) writeBillOrg(w, b);
    return out;
  };
  const auto sliced = [&] {
    return computeBilling(
        *store, [](std::string_view) { return true; }, m.from, m.to, "", true, &seams);
  };
  EXPECT_EQ(json(sliced()), json(bill("2024-05", true)));

  // The one customer takes one read; the walk by id is the first to take more, and the
  // greatest id is not its first object.
  const std::string last = *std::max_element(tickets.begin(), tickets.end());
  int calls = 0;
  seams.between = [&] {
    if (++calls == 1) store->Write([&](Tx& tx) { tx.Remove(last); });
  };
  const auto recs = sliced();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Minutes, 120);
  EXPECT_EQ(recs[0].EntryCount, 6);
  EXPECT_EQ(recs[0].OverMin, 60);
}

// One customer's billing reads that customer's objects alone; its answer must be the record the
// billing of every customer gives it, to the order of entries of equal times. The ids are given
// so that their order differs from the order of the classes, of Created and of entering: the
// walk by id is what orders entries of equal times.
TEST_F(Billing, OneCustomerAnswersAsTheBillingOfAll) {
  const Time t0 = *parseRFC3339("2024-03-01T00:00:00Z");
  int created = 0;
  // Entered with a Created that falls as the ids rise, so that Live order is not id order.
  const auto add = [&](Obj o) {
    o.Created = t0.add(std::chrono::hours(1000 - ++created));
    return store->Write([&](Tx& tx) { return tx.Add(std::move(o))->ID; });
  };
  const auto customer = [&](const std::string& id, Props p) {
    Obj o;
    o.ID = id;
    o.Class = "Organisation";
    o.P = std::move(p);
    add(std::move(o));
  };
  struct At {
    const char* at;
    int minutes;
    bool priv = false;
  };
  const auto item = [&](const std::string& id, const std::string& cls,
                        std::vector<std::string> orgs, std::vector<At> log,
                        const std::string& parent = "", bool notBillable = false) {
    Obj o;
    o.ID = id;
    o.Class = cls;
    o.P["title"] = "Titel " + id;
    o.P["ticketNo"] = "T-" + id;
    o.P["notBillable"] = notBillable;
    o.Rel["org"] = std::move(orgs);
    if (!parent.empty()) o.Rel["parentWorkItem"] = {parent};
    for (const At& a : log) {
      LogEntry e;
      e.At = *parseRFC3339(a.at);
      e.By = "Tech " + id;
      e.Text = "Arbeit an " + id;
      e.Private = a.priv;
      e.Minutes = a.minutes;
      o.Log.push_back(e);
    }
    add(std::move(o));
  };
  const auto licence = [&](const std::string& id, std::vector<std::string> orgs, double qty,
                           const char* price, bool removed = false) {
    Obj l;
    l.ID = id;
    l.Class = "License";
    l.P["displayName"] = "Lizenz " + id;
    l.P["billedQty"] = qty;
    l.P["salePrice"] = price;
    l.P["m365Removed"] = removed;
    l.Rel["org"] = std::move(orgs);
    add(std::move(l));
  };

  customer("org-a", {{"displayName", "Alpha"},
                     {"contractType", "quota"},
                     {"monthlyFee", 300.0},
                     {"contractMinutes", 60.0}});
  customer("org-b", {{"displayName", "Beta"}, {"contractType", "flat"}, {"monthlyFee", 490.0}});
  customer("org-c", {{"displayName", "Gamma"}});    // no contract, time entries
  customer("org-d", {{"displayName", "Delta"}});    // no contract, a licence only
  customer("org-e", {{"displayName", "Epsilon"}});  // no contract, nothing
  customer("org-f", {{"displayName", "Zeta"}, {"contractType", "time"}});
  customer("org-g", {{"displayName", "Eta"}, {"contractType", "time"}});
  customer("org-h", {{"displayName", "Theta"}, {"contractType", "flat"}, {"monthlyFee", 90.0}});
  // Deleted customers: one with time (it has a record), one with only its contract (none).
  store->Write([&](Tx& tx) {
    tx.Mut("org-g")->Deleted = true;
    tx.Mut("org-h")->Deleted = true;
  });

  const char* same = "2024-05-10T10:00:00Z";
  // Customer A: every class of time, entered neither in id nor in class order, four entries at
  // the same time, a private one, one outside the month, one of 0 minutes.
  item("w-09", "ReviewActivity", {"org-a"}, {{same, 10}, {"2024-05-03T09:00:00Z", 5, true}});
  item("w-04", "Incident", {"org-a"}, {{same, 20}, {"2024-04-20T09:00:00Z", 99}});
  item("w-07", "ManualActivity", {"org-a"}, {{same, 30, true}, {"2024-05-11T09:00:00Z", 0}});
  item("w-02", "ServiceRequest", {"org-a"}, {{same, 40}});
  item("w-05", "ChangeRequest", {"org-a"}, {{"2024-05-12T09:00:00Z", 50}});
  item("w-08", "Problem", {"org-a"}, {{"2024-05-02T09:00:00Z", 60}});
  item("w-03", "ReleaseRecord", {"org-a"}, {{"2024-05-13T09:00:00Z", 70}});
  // A parent not billable: its children are free and carry its number; a child of A under a
  // parent of B counts for A.
  item("p-1", "ChangeRequest", {"org-a"}, {}, "", true);
  item("w-11", "ManualActivity", {"org-a"}, {{same, 15}, {"2024-05-14T09:00:00Z", 25}}, "p-1");
  item("p-2", "Incident", {"org-b"}, {{"2024-05-05T09:00:00Z", 45}});
  item("w-01", "ReviewActivity", {"org-a"}, {{same, 35}}, "p-2");
  item("w-10", "Incident", {"org-a"}, {{same, 5}}, "", true);
  // An object names its customer first: A's, counted for A alone; B's, counted for B alone.
  item("w-06", "Incident", {"org-a", "org-b"}, {{same, 11}});
  item("w-12", "ServiceRequest", {"org-b", "org-a"}, {{same, 12}});
  item("w-13", "Incident", {"org-c"}, {{same, 13}, {"2024-05-20T09:00:00Z", 17, true}});
  item("w-14", "Incident", {"org-f"}, {{same, 120}});
  item("w-15", "Incident", {"org-g"}, {{same, 30}});
  // Not time of any customer: no class of time, a deleted ticket, no customer at all.
  item("x-1", "KnowledgeArticle", {"org-a"}, {{same, 500}});
  item("x-2", "Incident", {"org-a"}, {{same, 600}});
  store->Write([&](Tx& tx) { tx.Mut("x-2")->Deleted = true; });
  item("x-3", "Incident", {}, {{same, 700}});
  item("x-4", "Incident", {"org-f"}, {{same, 800}});
  store->Write([&](Tx& tx) { tx.Mut("x-4")->Deleted = true; });

  licence("l-1", {"org-a"}, 1, "5,50");
  licence("l-3", {"org-a"}, 2, "10,00 €");     // Created before l-1: Live order is not id order
  licence("l-2", {"org-a"}, 4, "9,00", true);  // removed
  licence("l-4", {"org-a"}, 0, "9,00");        // no quantity
  licence("l-5", {"org-a"}, 3, "");            // no price
  licence("l-6", {"org-b", "org-a"}, 2, "7,00");
  licence("l-7", {"org-d"}, 1, "20,00");

  const Month m = parseMonth("2024-05", kNow);
  const SeesOrg everyone = [](std::string_view) { return true; };
  const auto json = [](const std::vector<billOrg>& recs) {
    std::string out;
    JsonWriter w(out);
    w.beginArray();
    for (const billOrg& b : recs) writeBillOrg(w, b);
    w.endArray();
    return out;
  };
  SliceSeams seams;
  seams.slice = std::chrono::steady_clock::duration::zero();

  for (const bool entries : {false, true}) {
    const std::vector<billOrg> all = store->Read(
        [&](const Tx& tx) { return computeBilling(tx, everyone, m.from, m.to, "", entries); });
    for (const char* id : {"org-a", "org-b", "org-c", "org-d", "org-e", "org-f", "org-g", "org-h",
                           "w-04", "unknown"}) {
      SCOPED_TRACE(std::string(id) + (entries ? " with entries" : ""));
      std::vector<billOrg> want;
      for (const billOrg& b : all)
        if (b.Org == id) want.push_back(b);
      const auto inRead = store->Read(
          [&](const Tx& tx) { return computeBilling(tx, everyone, m.from, m.to, id, entries); });
      EXPECT_EQ(json(inRead), json(want));
      EXPECT_EQ(json(computeBilling(*store, everyone, m.from, m.to, id, entries, &seams)),
                json(want));
      // A customer the caller may not see has no record.
      const SeesOrg others = [&](std::string_view org) { return org != id; };
      EXPECT_TRUE(computeBilling(*store, others, m.from, m.to, id, entries).empty());
    }
  }

  // The fixture holds what the comparison is about: the customers with a record, A's entries of
  // equal times in id order across the classes, every class of time counted, the licences in Live
  // order.
  std::vector<std::string> billed;
  for (const billOrg& b : computeBilling(*store, everyone, m.from, m.to, "", false))
    billed.push_back(b.Org);
  EXPECT_EQ(billed,
            (std::vector<std::string>{"org-a", "org-b", "org-d", "org-g", "org-c", "org-f"}));
  const auto a = store->Read(
      [&](const Tx& tx) { return computeBilling(tx, everyone, m.from, m.to, "org-a", true); });
  ASSERT_EQ(a.size(), 1u);
  std::vector<std::string> atSame;
  for (const billEntry& e : a[0].Entries)
    if (e.Date == *parseRFC3339(same)) atSame.push_back(e.Ticket);
  EXPECT_EQ(atSame, (std::vector<std::string>{"T-p-2", "T-w-02", "T-w-04", "T-w-06", "T-w-07",
                                              "T-w-09", "T-w-10", "T-p-1"}));
  EXPECT_EQ(a[0].Minutes, 10 + 5 + 20 + 40 + 50 + 60 + 70 + 35 + 11 + 30);
  EXPECT_EQ(a[0].FreeMin, 15 + 25 + 5);
  ASSERT_EQ(a[0].Positions.size(), 4u);
  EXPECT_EQ(a[0].Positions[2].Text, "Microsoft 365: Lizenz l-3");
  EXPECT_EQ(a[0].Positions[3].Text, "Microsoft 365: Lizenz l-1");
}

}  // namespace
}  // namespace pelkar
