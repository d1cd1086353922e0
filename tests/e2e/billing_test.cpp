// The monthly billing of the real server over a store prepared with time entries of May 2024
// (the API stamps entries with the present): the list, the month close and its numbering, the
// accounting CSV read by python's csv, the proof of service read by qpdf and pdftotext, and the
// XRechnung invoice checked by the UBL schemas and the EN 16931 / XRechnung rules of
// tests/msp, byte for byte against a checked-in file where the close record is fixed.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "auth/password.h"
#include "base/json.h"
#include "base/local_time.h"
#include "base/text.h"
#include "store/store.h"
#include "support/run_tool.h"
#include "support/server_fixture.h"

namespace pelkar::testing {
namespace {

// Both user(), which stores its hash, and login(), which sends it, use this value. login() splices
// it into a JSON body unescaped, so it must hold no quote or backslash.
constexpr const char* kPassword = "Lange-Wiese-2026";
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The caller picks the id, because the requests below address customers by it. The name is written
// after the props are moved in, so it wins over a displayName in p.
Obj org(const std::string& id, const std::string& name, Props p) {
  Obj o;
  o.ID = id;
  o.Class = "Organisation";
  o.P = std::move(p);
  o.P["displayName"] = name;
  return o;
}

// Makes an incident with exactly one log entry, which carries the minutes. notBillable belongs to
// the ticket and so covers all its time. The time is given in UTC, while the month is cut in
// Berlin time.
Obj ticket(const std::string& id, const std::string& orgID, const std::string& at, int minutes,
           bool notBillable = false) {
  Obj o;
  o.ID = id;
  o.Class = "Incident";
  o.P["title"] = "Arbeit " + id;
  o.P["ticketNo"] = "IR-" + id;
  o.P["notBillable"] = notBillable;
  o.Rel["org"] = {orgID};
  LogEntry e;
  e.ID = id + "-1";
  // The result is dereferenced unchecked, so the caller must pass a valid RFC 3339 time.
  e.At = *parseRFC3339(at);
  e.By = "Tom Technik";
  e.Kind = "analyst";
  e.Text = "Fernwartung";
  e.Minutes = minutes;
  o.Log.push_back(e);
  return o;
}

// Writes a user who can log in at once. Three entries must agree on the id: the role under "role."
// + id, the user's link to it, and the password hash under "pw:" + id.
void user(Tx& tx, const std::string& id, const std::string& profile) {
  Obj role;
  role.ID = "role." + id;
  role.Class = "UserRole";
  role.P["displayName"] = "Rolle " + id;
  role.P["profile"] = profile;
  role.P["allOrgs"] = true;
  tx.Add(std::move(role));
  Obj u;
  u.ID = id;
  u.Class = "User";
  // "Erika Muster" comes back as the name in the close record, which the test compares. An id
  // other than "erika" gets the second name.
  u.P["displayName"] = id == "erika" ? "Erika Muster" : "Ina Incident";
  u.P["userName"] = id;
  u.P["loginEnabled"] = true;
  u.Rel["roles"] = {"role." + id};
  tx.Add(std::move(u));
  tx.Secrets()["pw:" + id] = hashPassword(kPassword);
}

// Fills the data directory directly, before a server runs on it. The amounts are chosen so that
// the results can be worked out by hand, and the prepared close records must agree with what
// tickets and licences add up to.
void prepare(const PelkarEnv& env) {
  // Has to come before MasterKeys::fromEnvironment(), which takes the keys from this process.
  env.useKeysHere();
  auto store = OpenStore(DataDir(env.dataDir(), MasterKeys::fromEnvironment()));
  store->Write([&](Tx& tx) {
    // Takes the place of the first setup: this suite goes straight to /api/login and does not call
    // /api/setup.
    tx.Secrets()["setup:done"] = formatRFC3339(Time::now());
    user(tx, "erika", "admin");
    user(tx, "ina", "incident");
    // 600 minutes, or 10 hours, are covered by the monthly fee of 490. With 690 minutes worked, 90
    // are over: 1.5 hours at 95 give 142.50, together 632.50.
    const Props flat{{"contractType", "flat"},
                     {"monthlyFee", 490.0},
                     {"contractMinutes", 600.0},
                     {"hourlyRate", 95.0},
                     {"customerNumber", "K-100"},
                     {"billingEmail", "rechnung@mueller.example"},
                     {"address", "Hauptstr. 5, 80331 München"}};
    // The quotes and the semicolon must be quoted in the CSV, and the whole name has to be turned
    // into a usable file name for the PDF.
    tx.Add(org("orgA", "Müller \"Bau\"; Nord", flat));
    // The same month with a close record fixed beforehand: the invoice is compared byte for byte.
    Obj fixed = org("orgF", "Festbau", flat);
    // Replaces the K-100 of the shared props. orgF also has a line for extra hours, and the CSV
    // check picks the line of orgA by customer number.
    fixed.P["customerNumber"] = "K-200";
    // Total and minutes equal what ticket f1 yields under the flat contract. If they differed, the
    // invoice would be refused as changed since the close, as orgM shows at the end of the test.
    fixed.P["billing"] = Json{{"2024-05",
                               {{"at", "2025-06-03T08:15:00Z"},
                                {"by", "Erika Muster"},
                                {"total", 632.5},
                                {"minutes", 690},
                                {"invoiceNo", "RE-2025-0007"}}}};
    tx.Add(std::move(fixed));
    // Without a contract and without work this customer is missing from the list, yet its month
    // can be closed and its proof of service fetched.
    tx.Add(org("orgE", "Leer GmbH", {}));
    // The name holds characters that XML must escape. The address has a postcode and town but no
    // street, so the invoice may not show a street for the buyer.
    tx.Add(org("orgL", "Müller & Söhne <Nord>",
               {{"contractType", "time"},
                {"email", "info@soehne.example"},
                {"address", "D-80331 München"}}));
    // 1 May 00:00 Berlin counts, 1 June 00:00 does not.
    tx.Add(ticket("a1", "orgA", "2024-04-30T22:00:00Z", 600));
    tx.Add(ticket("a2", "orgA", "2024-05-20T09:00:00Z", 90));
    tx.Add(ticket("a3", "orgA", "2024-05-31T22:00:00Z", 120));
    // These 45 minutes do not count towards the 690. They appear as freeMinutes and, as 0,75
    // hours, in the proof of service.
    tx.Add(ticket("a4", "orgA", "2024-05-21T09:00:00Z", 45, true));
    tx.Add(ticket("f1", "orgF", "2024-05-20T09:00:00Z", 690));
    // At 60 an hour one minute costs one euro, so minutes and net amounts read alike. The address
    // is split by a line break here, by a comma in the flat contract.
    const Props effort{{"contractType", "time"},
                       {"hourlyRate", 60.0},
                       {"email", "buchhaltung@kunde.example"},
                       {"address", "Weg 1\n12345 Stadt"}};
    Obj seven = org("orgS", "Sieben", effort);
    // The total is the one licence licS at 100.05, with no time worked. The month counts as closed
    // from the start, so the test can ask for the invoice without a close.
    seven.P["billing"] = Json{{"2024-05",
                               {{"at", "2024-06-03T08:15:00Z"},
                                {"by", "Erika Muster"},
                                {"total", 100.05},
                                {"minutes", 0},
                                {"invoiceNo", "RE-2024-0100"}}}};
    tx.Add(std::move(seven));
    tx.Add(org("orgM", "Nachtrag", effort));
    // ticket() adds a log entry in any case, so it is cleared again: the time on m1 is booked
    // later through the API, and the close concerns the current month.
    Obj later = ticket("m1", "orgM", formatRFC3339(Time::now()), 0);
    later.Log.clear();
    tx.Add(std::move(later));
    Obj lic;
    lic.ID = "licL";
    lic.Class = "License";
    lic.P["displayName"] = "Business Standard";
    lic.P["billedQty"] = 3.0;
    // Prices are stored as text with a decimal comma, here with a currency sign and for licS
    // without one. Three licences at 12.50 make 37.50.
    lic.P["salePrice"] = "12,50 €";
    lic.Rel["org"] = {"orgL"};
    // Passed as a copy, because the same object is changed below and added again as licS. The
    // display name carries over.
    tx.Add(lic);
    lic.ID = "licS";
    lic.P["billedQty"] = 1.0;
    lic.P["salePrice"] = "100,05";
    lic.Rel["org"] = {"orgS"};
    tx.Add(std::move(lic));
  });
  // The server is a process of its own and reads the data directory, so the content must be on
  // disk before it starts.
  store->Save();
}

// Server, environment and the two sessions are static and shared by the suite. What one step
// closes or sets stays in force for the steps after it.
class BillingE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Set before a date is computed: the expected year, current month and file names come from
    // localDateISO() in this process and must agree with the server's Berlin dates.
    setenv("TZ", "Europe/Berlin", 1);
    env = new PelkarEnv();
    prepare(*env);
    // Started after prepare() has returned and its store object is gone. The logins below need it
    // running.
    server = new ServerProcess(*env);
    erika = login("erika");
    ina = login("ina");
  }
  static void TearDownTestSuite() {
    // The server was built from *env, so it goes first.
    delete server;
    delete env;
  }
  // Returns the headers that stand for a session. post(), close(), settings() and the direct
  // requests pass them on.
  static HeaderList login(const std::string& who) {
    HttpReply r = server->request("POST", "/api/login", {{"X-Requested-With", "Pelkar"}},
                                  "{\"user\":\"" + who + "\",\"password\":\"" + kPassword + "\"}");
    EXPECT_EQ(r.status, 200) << r.body;
    const std::string c = r.header("Set-Cookie");
    // Keeps the name and value in front of the first semicolon: "sid=abc; Path=/" becomes
    // "sid=abc". Without a semicolon find() gives npos and the whole text stays.
    return {{"Cookie", c.substr(0, c.find(';'))}, {"X-Requested-With", "Pelkar"}};
  }
  static HttpReply post(const HeaderList& who, const std::string& path, const Json& body) {
    // Works on a copy, so that the shared session list does not gain another Content-Type with
    // each call.
    HeaderList h = who;
    h.emplace_back("Content-Type", "application/json");
    return server->request("POST", path, h, body.dump());
  }
  static HttpReply close(const std::string& orgID, const std::string& month, bool undo = false) {
    return post(erika, "/api/billing/close", {{"org", orgID}, {"month", month}, {"undo", undo}});
  }
  // Sends only the keys to change; the others keep their values, so kSeller and kSellerRest add
  // up. The ASSERT leaves this helper only, and the calling test goes on.
  static void settings(const Json& s) {
    HeaderList h = erika;
    h.emplace_back("Content-Type", "application/json");
    HttpReply r = server->request("PUT", "/api/settings", h, s.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  static Json billing(const std::string& query) {
    HttpReply r = server->get("/api/billing?" + query, erika);
    EXPECT_EQ(r.status, 200) << r.body;
    return parseJson(r.body);
  }
  // Fetches the May list anew on each call, so it shows the effect of a close or a reopening just
  // made. A customer who is not listed gives null.
  static Json customer(const std::string& id) {
    const Json all = billing("month=2024-05");
    for (const Json& c : all["customers"]) {
      if (c["org"] == id) return c;
    }
    return nullptr;
  }
  std::string file(const std::string& name, const std::string& body) {
    const std::string path = env->root() + "/" + name;
    // The temporary stream is closed at the end of this statement, so the file is complete when a
    // tool opens it. A second call with the same name replaces the content.
    std::ofstream(path, std::ios::binary) << body;
    return path;
  }
  // The year in a new invoice number is that of the close, not of the month billed: May 2024
  // closed in 2026 gives RE-2026-0001.
  static std::string year() { return localDateISO(Time::now()).substr(0, 4); }

  static PelkarEnv* env;
  static ServerProcess* server;
  static HeaderList erika, ina;
};
PelkarEnv* BillingE2E::env = nullptr;
ServerProcess* BillingE2E::server = nullptr;
HeaderList BillingE2E::erika, BillingE2E::ina;

// Phone, IBAN and tax number are left out on purpose of the first refusal, which has to name
// exactly these and the open month.
const Json kSeller = {{"companyName", "Muster IT GmbH"},
                      {"sellerStreet", "Ringstr. 1"},
                      {"sellerZip", "10115"},
                      {"sellerCity", "Berlin"},
                      {"sellerEmail", "buchhaltung@muster-it.example"},
                      {"sellerContact", "Erika Muster"}};
// The IBAN in lower case and the blanks in both numbers are accepted as typed; the invoice made
// from them must still pass xmlTools().
const Json kSellerRest = {{"sellerPhone", "+49 30 123456"},
                          {"sellerIban", "de89 3704 0044 0532 0130 00"},
                          {"sellerVatId", "DE 123 456 789"}};

// The two checks are joined by &&: the rules run only on a file that has passed the schema, and a
// failure of either gives a status other than 0. The path goes into the shell unquoted, so it must
// hold no blanks.
std::string xmlTools(const std::string& path) {
  const std::string dir = PELKAR_SOURCE_DIR "/tests/msp";
  return "xmllint --noout --schema " + dir + "/ubl/Invoice-2.xsd " + path + " 2>&1 && " +
         "/usr/bin/python3 " + dir + "/xrechnung_rules.py " + path;
}

// The steps share one server and build on each other: the close before the invoice.
TEST_F(BillingE2E, ListCloseDocumentsAndInvoice) {
  // The list and its computation.
  const Json a = customer("orgA");
  ASSERT_TRUE(a.is_object());
  // a1 with 600 and a2 with 90 minutes; a3 falls into June and a4 is free of charge.
  EXPECT_EQ(a["minutes"], 690);
  EXPECT_EQ(a["freeMinutes"], 45);
  EXPECT_EQ(a["total"], 632.5);
  EXPECT_EQ(a["positions"][1]["text"], "Mehraufwand über Kontingent 05/2024");
  EXPECT_EQ(a["closed"], nullptr);
  EXPECT_EQ(customer("orgL")["positions"][0]["total"], 37.5);

  // Refusals of the close.
  HttpReply r = post(ina, "/api/billing/close", {{"org", "orgA"}, {"month", "2024-05"}});
  // Neither this refusal nor the next may use up a number, since the first close that succeeds
  // below must still get 0001.
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(parseJson(r.body)["error"], "Keine Berechtigung für diese Aktion");
  r = close("orgA", "2024-5");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(parseJson(r.body)["error"], "ungültige Anfrage");
  EXPECT_EQ(billing("month=" + localDateISO(Time::now()).substr(0, 7))["customers"].size() > 0,
            true);

  // An unclosed month without phone, IBAN and tax numbers.
  settings(kSeller);
  r = server->get("/api/billing/orgA/xrechnung?month=2024-05", erika);
  EXPECT_EQ(r.status, 409);
  // All gaps are reported in one reply, joined by semicolons, so the user need not try again for
  // each. The seller data set just before are not among them.
  EXPECT_EQ(parseJson(r.body)["error"],
            "XRechnung nicht möglich – Rechnungssteller: Telefon; Rechnungssteller: IBAN; "
            "Rechnungssteller: USt-IdNr. oder Steuernummer; Monat erst abschließen (vergibt "
            "die Rechnungsnummer)");

  // Close, undo and close again keep the number.
  const std::string no = "RE-" + year() + "-0001";
  r = close("orgA", "2024-05");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parseJson(r.body), (Json{{"ok", true}}));
  Json closed = customer("orgA")["closed"];
  EXPECT_EQ(closed["total"], 632.5);
  EXPECT_EQ(closed["minutes"], 690);
  EXPECT_EQ(closed["invoiceNo"], no);
  EXPECT_EQ(closed["by"], "Erika Muster");
  EXPECT_TRUE(parseRFC3339(closed["at"].get<std::string>()));
  // Undoing removes the close record from the list but not the number: the next close takes it up
  // again instead of drawing a new one.
  ASSERT_EQ(close("orgA", "2024-05", true).status, 200);
  EXPECT_EQ(customer("orgA")["closed"], nullptr);
  ASSERT_EQ(close("orgA", "2024-05").status, 200);
  EXPECT_EQ(customer("orgA")["closed"]["invoiceNo"], no);
  HttpReply obj = server->get("/api/objects/orgA", erika);
  EXPECT_NE(
      obj.body.find("Abrechnung 2024-05 abgeschlossen (632.50 € netto), Rechnungsnummer " + no),
      std::string::npos);
  EXPECT_NE(obj.body.find("Abrechnung 2024-05 wieder geöffnet"), std::string::npos);
  HttpReply s = server->get("/api/settings", erika);
  // Two closes of the same month have moved the counter by one.
  EXPECT_EQ(parseJson(s.body)["invoiceNextNo"], 2) << s.body;
  // A month closed at 0 takes no number.
  ASSERT_EQ(close("orgE", "2024-05").status, 200);
  EXPECT_FALSE(customer("orgE").is_object());  // no contract, nothing worked: not listed
  EXPECT_EQ(parseJson(server->get("/api/settings", erika).body)["invoiceNextNo"], 2);
  // The open month would stop the invoice of orgL further down, so it is closed here, which draws
  // the second number.
  ASSERT_EQ(close("orgL", "2024-05").status, 200);

  // The accounting CSV.
  r = server->get("/api/billing/csv?month=2024-05", erika);
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.header("Content-Disposition").find("Abrechnung-2024-05.csv"), std::string::npos);
  // rfind() from position 0 can only match at the start, so the byte order mark must be the very
  // first bytes.
  EXPECT_EQ(r.body.rfind(
                "\xEF\xBB\xBFKundennummer;Kunde;Rechnungs-E-Mail;Leistungszeitraum;Position;Menge;"
                "Einheit;Einzelpreis netto;Gesamt netto\r\n",
                0),
            0u);
  const std::string csv = file("a.csv", r.body);
  // utf-8-sig drops the byte order mark, and newline='' leaves the line ends to the csv module.
  // The name passes through C++, shell and python, hence the layers of backslashes. A failed
  // assert prints no "ok", so the comparison below fails.
  ToolResult py = runTool(
      "/usr/bin/python3 -c \"import csv,sys\n"
      "rows=list(csv.reader(open(sys.argv[1],encoding='utf-8-sig',newline=''),delimiter=';'))\n"
      "assert all(len(x)==9 for x in rows),rows\n"
      "ex=[x for x in rows if x[4].startswith('Mehraufwand') and x[0]=='K-100'][0]\n"
      "assert ex[1]=='Müller \\\"Bau\\\"; Nord',ex\n"
      "assert ex[3]=='01.05.2024 - 31.05.2024' and ex[5]=='1,50' and ex[8]=='142,50',ex\n"
      "print('ok')\" " +
      csv);
  EXPECT_EQ(py.out, "ok\n") << py.out;

  // The proof of service.
  r = server->get("/api/billing/orgA/pdf?month=2024-05", erika);
  ASSERT_EQ(r.status, 200);
  // The umlaut is written out as "ue", and runs of other characters become one hyphen. The last
  // part is the day of the download.
  EXPECT_NE(
      r.header("Content-Disposition")
          .find("Leistungsnachweis-Mueller-Bau-Nord-2024-05-" + localDateISO(Time::now()) + ".pdf"),
      std::string::npos)
      << r.header("Content-Disposition");
  const std::string pdf = file("a.pdf", r.body);
  EXPECT_EQ(runTool("qpdf --check " + pdf + " >/dev/null").status, 0);
  // Table cells wrap inside their column; the words are compared with white space collapsed.
  const std::string text = runTool("pdftotext " + pdf + " - | tr -s ' \\n' '  '").out;
  // 690 minutes are 11,50 hours, less 10,00 under contract leaves 1,50, and the 45 free minutes
  // show as 0,75.
  for (const char* want :
       {"632,50 €",
        "Geleistet (abrechenbar): 11,50 Std. · Kontingent: 10,00 Std. · Mehraufwand: "
        "1,50 Std.",
        "0,75 (o. B.)"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  r = server->get("/api/billing/orgE/pdf?month=2024-05", erika);
  ASSERT_EQ(r.status, 200);
  const std::string empty = runTool("pdftotext " + file("e.pdf", r.body) + " -").out;
  EXPECT_NE(empty.find("0,00 €"), std::string::npos) << empty;
  EXPECT_NE(empty.find("Keine erfassten Tätigkeiten im Zeitraum."), std::string::npos) << empty;
  EXPECT_EQ(server->get("/api/billing/nix/pdf?month=2024-05", erika).status, 404);

  // The invoice, through both XML tools.
  settings(kSellerRest);
  r = server->get("/api/billing/orgA/xrechnung?month=2024-05", erika);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/xml; charset=utf-8");
  EXPECT_NE(r.header("Content-Disposition").find("XRechnung-" + no + ".xml"), std::string::npos);
  const std::string xml = file("a.xml", r.body);
  ToolResult ok = runTool(xmlTools(xml));
  EXPECT_EQ(ok.status, 0) << ok.out;
  // 19 % of 632.50 is 120.175, rounded to 120.18, which makes 752.68 with the net amount. Patterns
  // that end in "<" make sure the number stops there.
  for (const char* want : {"<cbc:TaxAmount currencyID=\"EUR\">120.18</cbc:TaxAmount>",
                           "<cbc:PayableAmount currencyID=\"EUR\">752.68</cbc:PayableAmount>",
                           "<cbc:TaxInclusiveAmount currencyID=\"EUR\">752.68<",
                           "<cbc:InvoicedQuantity unitCode=\"MON\">1<",
                           "<cbc:InvoicedQuantity unitCode=\"HUR\">1.5<"}) {
    EXPECT_NE(r.body.find(want), std::string::npos) << want;
  }
  // Both tools bite.
  std::string swapped = r.body;
  // The schema fixes the order of elements, so a due date in front of the issue date is refused
  // although both are present. The insert position is searched after the erase, since erasing
  // shifts the text.
  const size_t due = swapped.find("  <cbc:DueDate>");
  const std::string dueLine = swapped.substr(due, swapped.find('\n', due) + 1 - due);
  swapped.erase(due, dueLine.size());
  swapped.insert(swapped.find("  <cbc:IssueDate>"), dueLine);
  EXPECT_NE(runTool(xmlTools(file("due.xml", swapped))).status, 0);
  std::string noBuyer = r.body;
  const size_t b0 = noBuyer.find("  <cac:AccountingCustomerParty>");
  const std::string endTag = "</cac:AccountingCustomerParty>\n";
  // Cuts from the opening tag to the end of the closing line, which removes the whole buyer, an
  // element the schema requires.
  noBuyer.erase(b0, noBuyer.find(endTag) + endTag.size() - b0);
  EXPECT_NE(runTool(xmlTools(file("nobuyer.xml", noBuyer))).status, 0);
  std::string payable = r.body;
  const std::string pay = "<cbc:PayableAmount currencyID=\"EUR\">752.68";
  // One cent more keeps the file valid for the schema, so here it is the rule script that must
  // object: the amount due no longer equals the gross total.
  payable.replace(payable.find(pay), pay.size(), "<cbc:PayableAmount currencyID=\"EUR\">752.69");
  ToolResult bad = runTool(xmlTools(file("pay.xml", payable)));
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.out.find("BR-CO-16"), std::string::npos) << bad.out;

  // The fixed close record gives the checked-in file.
  r = server->get("/api/billing/orgF/xrechnung?month=2024-05", erika);
  // The result also depends on the seller settings, the flat contract and the default tax rate. It
  // must therefore be compared before the rate is changed below, and a change to those values
  // needs a new checked-in file.
  ASSERT_EQ(r.status, 200) << r.body;
  std::ifstream in(PELKAR_SOURCE_DIR "/tests/e2e/billing/XRechnung-RE-2025-0007.xml",
                   std::ios::binary);
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(r.body, expected.str());
  EXPECT_EQ(runTool(xmlTools(file("f.xml", r.body))).status, 0);

  // The licence line; rate 0 and rate 7; the buyer's name through lxml.
  r = server->get("/api/billing/orgL/xrechnung?month=2024-05", erika);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("<cbc:InvoicedQuantity unitCode=\"C62\">3<"), std::string::npos);
  const std::string lx = file("l.xml", r.body);
  // lxml resolves the entities, so the name must come out with its plain characters although it is
  // escaped in the body.
  ToolResult name = runTool(
      "/usr/bin/python3 -c \"import sys;from lxml import etree\n"
      "t=etree.parse(sys.argv[1])\n"
      "print(t.xpath('//cac:AccountingCustomerParty//cbc:RegistrationName/text()',namespaces={"
      "'cac':'urn:oasis:names:specification:ubl:schema:xsd:CommonAggregateComponents-2',"
      "'cbc':'urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2'})[0])\" " +
      lx);
  EXPECT_EQ(name.out, "Müller & Söhne <Nord>\n");
  // The search starts at the buyer, because the seller has a street of its own earlier in the
  // file.
  EXPECT_EQ(r.body.find("<cbc:StreetName>", r.body.find("AccountingCustomerParty")),
            std::string::npos);
  // The month of orgL is already closed, but the close record holds the net total, so a new rate
  // changes the tax and does not block the invoice.
  settings({{"vatRate", 0}});
  r = server->get("/api/billing/orgL/xrechnung?month=2024-05", erika);
  EXPECT_NE(r.body.find("<cbc:ID>E</cbc:ID>\n        <cbc:Percent>0</cbc:Percent>\n        "
                        "<cbc:TaxExemptionReason>Kein Ausweis von Umsatzsteuer, da "
                        "Kleinunternehmer gemäß § 19 UStG</cbc:TaxExemptionReason>"),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find("<cbc:TaxAmount currencyID=\"EUR\">0.00<"), std::string::npos);
  ok = runTool(xmlTools(file("l0.xml", r.body)));
  EXPECT_EQ(ok.status, 0) << ok.out;
  settings({{"vatRate", 7}});
  r = server->get("/api/billing/orgS/xrechnung?month=2024-05", erika);
  ASSERT_EQ(r.status, 200) << r.body;
  // 7 % of 100.05 is 7.0035, rounded to 7.00. The rate stays at 7 for the rest of the test.
  EXPECT_NE(r.body.find("<cbc:TaxAmount currencyID=\"EUR\">7.00<"), std::string::npos);
  EXPECT_EQ(runTool(xmlTools(file("s.xml", r.body))).status, 0);

  // Time booked after the close: the number stays with the amount of the close (Mend).
  const auto book = [&](int minutes) {
    HeaderList h = erika;
    h.emplace_back("Content-Type", "application/json");
    // Minutes sent with a comment are booked on the ticket at the present time, so they fall into
    // the current month.
    const Json body = {{"comment", {{"text", "Nacharbeit"}, {"minutes", minutes}}}};
    HttpReply p = server->request("PATCH", "/api/objects/m1", h, body.dump());
    ASSERT_EQ(p.status, 200) << p.body;
  };
  const std::string now = localDateISO(Time::now()).substr(0, 7);
  book(60);
  // Records a total of 60.00 for the 60 minutes. The 30 minutes booked next raise the month to
  // 90.00, and the two no longer match.
  ASSERT_EQ(close("orgM", now).status, 200);
  book(30);
  r = server->get("/api/billing/orgM/xrechnung?month=" + now, erika);
  EXPECT_EQ(r.status, 409);
  // Only the end is compared, because the error opens with the general words of a refused invoice.
  EXPECT_TRUE(hasSuffix(parseJson(r.body)["error"].get<std::string>(),
                        "Abrechnung seit dem Abschluss geändert – Monat wieder öffnen und neu "
                        "abschließen"))
      << r.body;
  ASSERT_EQ(close("orgM", now, true).status, 200);
  ASSERT_EQ(close("orgM", now).status, 200);
  r = server->get("/api/billing/orgM/xrechnung?month=" + now, erika);
  EXPECT_EQ(r.status, 200) << r.body;
  // 90 minutes at 60 an hour are 90.00, plus 7 % gives 96.30: the new close has taken in the later
  // time.
  EXPECT_NE(r.body.find("<cbc:PayableAmount currencyID=\"EUR\">96.30<"), std::string::npos);
}

}  // namespace
}  // namespace pelkar::testing
