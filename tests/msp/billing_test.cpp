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

}  // namespace
}  // namespace pelkar
