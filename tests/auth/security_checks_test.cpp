// The installation checks decided from measured facts: the sign-in, account, log, backup,
// network and purge rules as one table, and the remote-support and transport checks.
#include "auth/security_checks.h"

#include "auth/netguard.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>

namespace pelkar {
namespace {

// A fixed clock keeps the age rules repeatable. The literal must parse, since the optional is
// dereferenced unchecked.
const Time kNow = *parseRFC3339("2026-12-13T12:00:00Z");

// The starting point for each case: one administrator with a second factor, a loopback address, no
// TLS, no customers and no backup yet. The backup folder lies outside the data's parent folder, so
// the location rule stays quiet until a case moves it. Fields not set here keep the defaults of
// SecFacts, and several expected texts rest on those, such as 14 backup generations and 24 months
// of log.
SecFacts base() {
  SecFacts f;
  f.now = kNow;
  f.dataDir = "/srv/pelkar/daten";
  f.backupDir = "/mnt/nas/sicherung";
  f.listenAddr = "127.0.0.1:8080";
  f.accounts = {SecAccount{"Erika", true, false, true, false}};
  return f;
}

// The reference points into the vector passed in, so it is valid only as long as that vector lives
// and is not reassigned.
const SecCheck& find(const std::vector<SecCheck>& cs, std::string_view key) {
  for (const SecCheck& c : cs)
    if (c.Key == key) return c;
  // Throwing names the missing key in the test report; there is no element that could be returned
  // instead.
  throw std::runtime_error("no check " + std::string(key));
}

// The problem text is present even in a verified record, which shows that the check quotes it only
// when verification failed. The object count is a double, so a million appears as 1e+06 in the
// expected details.
Json backupRec(const char* at, bool verified = true) {
  return Json{{"at", at},
              {"objects", 1000000.0},
              {"attachments", 3},
              {"verified", verified},
              {"problem", "Prüfsumme falsch"}};
}

TEST(SecurityChecks, TwentyThreeInTheirOrder) {
  // Both the keys and their sequence are pinned: adding, dropping or moving a check fails here.
  const auto cs = evaluateSecurityChecks(base());
  std::vector<std::string> keys;
  for (const SecCheck& c : cs) keys.push_back(c.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "db",     "att",      "vault",        "keyprot", "acl",     "recovery",
                      "mfa",    "hash",     "session",      "lockout", "admins",  "stale",
                      "log",    "backup",   "tls",          "net",     "headers", "rc.consent",
                      "rc.mfa", "rc.limit", "rc.transport", "rc.log",  "purge"}));
}

TEST(SecurityChecks, RulesOfTheSettingsAccountsLogAndBackup) {
  // Backup times are shown in local time. In December Berlin is one hour ahead of UTC, so 10:01Z
  // must read 11:01.
  setenv("TZ", "Europe/Berlin", 1);
  // An account without a second factor. Next to the base account it makes one of two, a warning;
  // on its own it makes none of one, which is bad.
  const SecAccount plain{"Tom", false, false, false, false};
  // Each row changes the base facts and names the one check to look at. Limits come in pairs that
  // straddle the edge: 240 minutes idle is fine and 241 is not, 180 days to purge is fine and 181
  // is not, and a backup of 25:59 hours passes while one of exactly 26 hours fails. Zero is a case
  // of its own, as it warns for both the idle time and the purge although it lies below the limit.
  const struct Case {
    const char* name;
    std::function<void(SecFacts&)> change;
    const char* key;
    const char* state;
    const char* detail;  // "" : not compared
  } cases[] = {
      {"mfa off, one factor", [](SecFacts&) {}, "mfa", "warn",
       "1 von 1 Konsolenkonten mit zweitem Faktor; Pflicht: nein"},
      {"mfa required, none", [](SecFacts& f) { f.mfaRequired = true, f.accounts.clear(); }, "mfa",
       "ok", "0 von 0 Konsolenkonten mit zweitem Faktor; Pflicht: ja"},
      {"mfa required, one lacks",
       [&](SecFacts& f) { f.mfaRequired = true, f.accounts.push_back(plain); }, "mfa", "warn", ""},
      {"no factor anywhere", [&](SecFacts& f) { f.accounts = {plain}; }, "mfa", "bad", ""},
      {"old hash", [](SecFacts& f) { f.accounts[0].oldHash = true; }, "hash", "warn",
       "PBKDF2-HMAC-SHA256, 600000 Iterationen, individueller Salt; 1 Konto noch mit älterem "
       "Hash (wird bei der nächsten Anmeldung angehoben)"},
      {"idle 240", [](SecFacts& f) { f.sessionIdleMinutes = 240; }, "session", "ok", ""},
      {"idle 241", [](SecFacts& f) { f.sessionIdleMinutes = 241; }, "session", "warn", ""},
      {"idle 0", [](SecFacts& f) { f.sessionIdleMinutes = 0; }, "session", "warn",
       "nach 0 Minuten Inaktivität, spätestens nach 12 Stunden (angemeldet bleiben: 7 Tage); "
       "Sitzungscookie HttpOnly/SameSite"},
      {"lockout", [](SecFacts&) {}, "lockout", "ok", ""},
      {"no admin", [](SecFacts& f) { f.accounts[0].admin = false; }, "admins", "warn",
       "0 Administratorkonten (empfohlen: 1–3, personalisiert)"},
      {"four admins",
       [](SecFacts& f) {
         // One more than the recommended range of 1 to 3.
         f.accounts.assign(4, SecAccount{"A", true, false, true, false});
       },
       "admins", "warn", ""},
      {"one admin", [](SecFacts&) {}, "admins", "ok",
       "1 Administratorkonto (empfohlen: 1–3, personalisiert)"},
      {"three admins",
       [](SecFacts& f) {
         // The upper end of the range still counts as fine.
         f.accounts.assign(3, SecAccount{"A", true, false, true, false});
       },
       "admins", "ok", ""},
      {"stale",
       [](SecFacts& f) {
         // Both added accounts have the last flag set and are counted as stale; the base account
         // is not, so the count is 2.
         f.accounts.push_back(SecAccount{"Alt", true, false, false, true});
         // An empty name is still counted and still joined, which leaves the trailing ", " in the
         // expected detail.
         f.accounts.push_back(SecAccount{"", true, false, false, true});
       },
       "stale", "warn", "2 Konten seit über 90 Tagen ohne Anmeldung: Alt, "},
      {"none stale", [](SecFacts&) {}, "stale", "ok",
       "alle Konsolenkonten in den letzten 90 Tagen angemeldet"},
      {"log intact", [](SecFacts& f) { f.logEntries = 7; }, "log", "ok",
       "7 Einträge, Hash-Kette lückenlos, verschlüsselt; Aufbewahrung 24 Monate"},
      {"one entry", [](SecFacts& f) { f.logEntries = 1; }, "log", "ok",
       "1 Eintrag, Hash-Kette lückenlos, verschlüsselt; Aufbewahrung 24 Monate"},
      {"log broken", [](SecFacts& f) { f.logProblem = "2026-12.log Zeile 3: verändert"; }, "log",
       "bad", "Kette unterbrochen: 2026-12.log Zeile 3: verändert"},
      {"no backup yet", [](SecFacts&) {}, "backup", "bad",
       "Noch keine Sicherung erstellt – Ziel: /mnt/nas/sicherung"},
      {"backup 25:59 old", [](SecFacts& f) { f.backupLast = backupRec("2026-12-12T10:01:00Z"); },
       "backup", "ok",
       "letzte Sicherung 12.12.2026 11:01, 1e+06 Objekte, 3 Anhänge, geprüft (entschlüsselt und "
       "vollständig); Aufbewahrung 14 Stände; Ziel: /mnt/nas/sicherung"},
      {"backup exactly 26 h", [](SecFacts& f) { f.backupLast = backupRec("2026-12-12T10:00:00Z"); },
       "backup", "bad", ""},
      {"backup unverified",
       [](SecFacts& f) { f.backupLast = backupRec("2026-12-13T10:00:00Z", false); }, "backup",
       "bad",
       "letzte Sicherung 13.12.2026 11:00, 1e+06 Objekte, 3 Anhänge, Prüfung fehlgeschlagen: "
       "Prüfsumme falsch; Aufbewahrung 14 Stände; Ziel: /mnt/nas/sicherung"},
      {"backup time unreadable", [](SecFacts& f) { f.backupLast = backupRec("gestern"); }, "backup",
       "bad", ""},
      {"backup beside the data",
       [](SecFacts& f) {
         // Two hours old and verified, so age and verification pass and only the location can
         // cause the warning.
         f.backupLast = backupRec("2026-12-13T10:00:00Z");
         // The folder is not inside the data folder itself but shares its parent, /srv/pelkar, and
         // that is enough for the warning.
         f.backupDir = "/srv/pelkar/Sicherungen";
       },
       "backup", "warn", ""},
      // Whole path components: a sibling folder whose name starts alike is elsewhere.
      {"backup in a look-alike folder",
       [](SecFacts& f) {
         f.backupLast = backupRec("2026-12-13T10:00:00Z");
         f.backupDir = "/srv/pelkar-sicherung";
       },
       "backup", "ok", ""},
      {"purge 180", [](SecFacts& f) { f.purgeDeletedDays = 180; }, "purge", "ok",
       "nach 180 Tagen samt Anhängen (Anhänge werden vor dem Löschen überschrieben)"},
      {"purge 181", [](SecFacts& f) { f.purgeDeletedDays = 181; }, "purge", "warn", ""},
      {"purge 0", [](SecFacts& f) { f.purgeDeletedDays = 0; }, "purge", "warn", ""},
      {"net privat", [](SecFacts&) {}, "net", "ok",
       "zugelassen: private Netze (RFC 1918, VPN, Loopback)"},
      {"net Hallenalle", [](SecFacts& f) { f.allowedNetworks = "Hallenalle"; }, "net", "bad",
       "zugelassen: Hallenalle"},
      {"net everyone by the guard",
       [](SecFacts& f) { f.allowedNetworks = "0.0.0.0/0", f.netAdmitsEveryone = true; }, "net",
       "bad", "zugelassen: 0.0.0.0/0"},
      {"net one network", [](SecFacts& f) { f.allowedNetworks = "privat, 198.51.100.7"; }, "net",
       "ok", "zugelassen: privat, 198.51.100.7"},
  };
  for (const Case& c : cases) {
    // Fresh facts for each row, so no change carries over into the next one.
    SecFacts f = base();
    c.change(f);
    // This has to be a copy: the vector is a temporary that dies at the end of the statement, and
    // a reference from find would then dangle.
    const SecCheck got = find(evaluateSecurityChecks(f), c.key);
    EXPECT_EQ(got.State, c.state) << c.name;
    if (*c.detail) {
      EXPECT_EQ(got.Detail, c.detail) << c.name;
    }
    if (std::string_view(c.key) == "backup") {
      // An action is offered exactly when the state is "warn" or no backup exists. A backup that
      // is too old or failed its verification is "bad" but carries no action text.
      EXPECT_EQ(got.State == "warn" || !f.backupLast, !got.Action.empty()) << c.name;
    }
  }
  // The environment belongs to the whole process, so the zone must not stay set for tests that run
  // later.
  unsetenv("TZ");
}

// The facts build up from step to step in one SecFacts, so the order of the blocks matters: the
// customer counts are judged with TLS already on.
TEST(SecurityChecks, TransportAndRemoteSupport) {
  SecFacts f = base();
  auto cs = evaluateSecurityChecks(f);
  EXPECT_EQ(find(cs, "tls").Detail,
            "nur lokal erreichbar (127.0.0.1:8080) – keine Übertragung über das Netzwerk");
  EXPECT_EQ(find(cs, "rc.transport").State, "ok");
  EXPECT_NE(find(cs, "rc.transport").Detail.find("nur lokal bzw. HTTP"), std::string::npos);
  EXPECT_EQ(find(cs, "rc.mfa").State, "ok");  // no customers at all

  // [::] listens on all interfaces. Without TLS that turns both transport checks bad, where the
  // loopback address had passed.
  f.listenAddr = "[::]:8080";
  cs = evaluateSecurityChecks(f);
  EXPECT_EQ(find(cs, "tls").State, "bad");
  EXPECT_EQ(find(cs, "rc.transport").State, "bad");
  f.tls = true;
  f.tlsFingerprint = "AB:CD";
  cs = evaluateSecurityChecks(f);
  EXPECT_EQ(find(cs, "tls").Detail, "HTTPS (TLS 1.2/1.3), Zertifikat-Fingerabdruck SHA-256 AB:CD");

  // Three customers with a different share for each rule: two of three with a second factor is a
  // warning, three of three with an idle limit is fine, and one of three with recording only shows
  // in the text.
  f.orgs = 3;
  f.orgsMFA = 2;
  f.orgsIdleLimit = 3;
  f.orgsRecord = 1;
  // A single customer with direct connections but no release network lowers rc.transport to a
  // warning, even though TLS is on.
  f.orgsDirectWithoutNet = 1;
  // The names themselves go into the detail, joined by a comma, so the reader sees whom it
  // concerns.
  f.unattendedWithoutApproval = {"Kunde A", "Kunde B"};
  cs = evaluateSecurityChecks(f);
  EXPECT_EQ(find(cs, "rc.consent").State, "bad");
  EXPECT_EQ(find(cs, "rc.consent").Detail,
            "unbeaufsichtigter Zugriff ohne gültige Freigabe bei: Kunde A, Kunde B");
  EXPECT_EQ(find(cs, "rc.mfa").State, "warn");
  EXPECT_EQ(find(cs, "rc.mfa").Detail,
            "2 von 3 Kunden verlangen Zwei-Faktor + Bestätigung vor jeder Sitzung");
  EXPECT_EQ(find(cs, "rc.limit").State, "ok");
  EXPECT_EQ(find(cs, "rc.transport").State, "warn");
  EXPECT_EQ(find(cs, "rc.transport").Detail,
            "Hilfe-Programm und Agent: über den Server (HTTPS); Direktverbindung (RFB) nur aus "
            "dem VPN-Freigabenetz – bei 1 Kunden fehlt das Freigabenetz");
  EXPECT_NE(find(cs, "rc.log").Detail.find("Aufzeichnung bei 1 Kunden"), std::string::npos);
}

// The "net" check takes its flag from a guard compiled from the setting, so every spelling
// the guard reads as "everyone" counts, not only "alle".
TEST(SecurityChecks, GuardTellsWhoAdmitsEveryone) {
  const struct {
    const char* spec;
    bool want;
  } cases[] = {{"alle", true},      {"All", true},     {"privat, 0.0.0.0/0", true},
               {"::/0", true},      {"privat", false}, {"10.0.0.0/8 198.51.100.7", false},
               {"0.0.0.0/1", false}};
  for (const auto& c : cases) {
    NetGuard g;
    g.compile(c.spec);
    EXPECT_EQ(g.admitsEveryone(), c.want) << c.spec;
  }
}

TEST(SecurityChecks, PathWithinComparesWholeComponents) {
  // A folder counts as within itself, with or without a trailing slash. Dot segments are resolved
  // before comparing: /srv/pelkar/../andere is /srv/andere and so outside, though its text starts
  // with the folder. The root contains any absolute path.
  const struct {
    const char* path;
    const char* folder;
    bool want;
  } cases[] = {
      {"/srv/pelkar/Sicherungen", "/srv/pelkar", true},
      {"/srv/pelkar", "/srv/pelkar/", true},
      {"/srv/pelkar-sicherung", "/srv/pelkar", false},
      {"/srv/pelkar/../andere", "/srv/pelkar", false},
      {"/mnt/x", "/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(pathWithin(c.path, c.folder), c.want) << c.path;
}

}  // namespace
}  // namespace pelkar
