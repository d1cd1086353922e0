#include "mail/import.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

#include "base/error.h"
#include "base/file_stream.h"
#include "base/flags.h"
#include "base/fs.h"
#include "base/text.h"
#include "hilfe/library.h"
#include "mail/ingest.h"
#include "model/actors.h"
#include "model/history.h"
#include "model/priority.h"
#include "platform/keyprotect.h"
#include "seed/seed.h"
#include "server/app.h"
#include "server/cli.h"
#include "server/settings.h"
#include "store/attachments.h"
#include "store/ids.h"
#include "store/store.h"

namespace pelkar {
namespace {

// ---- decoding ----
// The export file is read the way a struct decoder of the old system read it: a member is
// found by its name without regard to case, null counts as absent, and a value of another
// kind than its field's is an error that names where it stands.

[[noreturn]] void refuse(const std::string& where, std::string_view what) {
  throw Error(fmt::format("{}: {}", where, what));
}

std::string at(const std::string& where, std::string_view key) {
  return where.empty() ? std::string(key) : where + "." + std::string(key);
}

void readText(const Json& obj, std::string_view key, std::string& out, const std::string& where) {
  const Json* v = memberValue(obj, key);
  if (!v) return;
  if (!v->is_string()) refuse(at(where, key), "Text erwartet");
  out = v->get<std::string>();
}

// The ticket number: a whole number the counter of numbered objects can carry on from. An
// absent one stays 0, as every absent field stays empty.
constexpr int64_t kMaxTicketNum = 999'999'999;

void readTicketNum(const Json& obj, std::string_view key, int64_t& out, const std::string& where) {
  const Json* v = memberValue(obj, key);
  if (!v) return;
  if (!v->is_number_integer()) refuse(at(where, key), "ganze Zahl erwartet");
  // Read apart, since a number beyond the signed range decodes as unsigned.
  const bool inRange = v->is_number_unsigned()
                           ? v->get<uint64_t>() >= 1 && v->get<uint64_t>() <= kMaxTicketNum
                           : v->get<int64_t>() >= 1 && v->get<int64_t>() <= kMaxTicketNum;
  if (!inRange) refuse(at(where, key), "Zahl von 1 bis 999.999.999 erwartet");
  out = v->get<int64_t>();
}

void readTime(const Json& obj, std::string_view key, Time& out, const std::string& where) {
  const Json* v = memberValue(obj, key);
  if (!v) return;
  if (!v->is_string()) refuse(at(where, key), "Zeit als Text erwartet");
  std::optional<Time> t = parseRFC3339(v->get_ref<const std::string&>());
  if (!t) refuse(at(where, key), fmt::format("keine RFC-3339-Zeit: „{}“", v->get<std::string>()));
  out = *t;
}

// Each element of the list under `key` decoded by `one`; a null element is an empty record.
template <typename T, typename F>
void readList(const Json& obj, std::string_view key, std::vector<T>& out, const std::string& where,
              F one) {
  const Json* v = memberValue(obj, key);
  if (!v) return;
  const std::string here = at(where, key);
  if (!v->is_array()) refuse(here, "Liste erwartet");
  out.clear();
  for (size_t i = 0; i < v->size(); ++i) {
    const Json& e = (*v)[i];
    const std::string item = fmt::format("{}[{}]", here, i);
    if (!e.is_null() && !e.is_object()) refuse(item, "Objekt erwartet");
    T rec;
    one(e, rec, item);
    out.push_back(std::move(rec));
  }
}

void decodeMail(const Json& m, importMail& r, const std::string& w) {
  readText(m, "dir", r.dir, w);
  readText(m, "from", r.from, w);
  readText(m, "fromName", r.fromName, w);
  readText(m, "to", r.to, w);
  readText(m, "cc", r.cc, w);
  readText(m, "subject", r.subject, w);
  readText(m, "body", r.body, w);
  readTime(m, "at", r.at, w);
  readText(m, "internetMessageId", r.internetMessageId, w);
  readText(m, "conversationId", r.conversationId, w);
  readText(m, "mailbox", r.mailbox, w);
  readList(m, "files", r.files, w, [](const Json& f, importFile2& file, const std::string& fw) {
    readText(f, "name", file.name, fw);
    readText(f, "path", file.path, fw);
  });
}

void decodeTicket(const Json& t, importTicket& r, const std::string& w) {
  readText(t, "ticketNo", r.ticketNo, w);
  readTicketNum(t, "num", r.num, w);
  readText(t, "title", r.title, w);
  readText(t, "description", r.description, w);
  readTime(t, "created", r.created, w);
  readText(t, "status", r.status, w);
  readTime(t, "closedAt", r.closedAt, w);
  readText(t, "resolution", r.resolution, w);
  readText(t, "customer", r.customer, w);
  readText(t, "contact", r.contact, w);
  readText(t, "conversation", r.conversation, w);
  readText(t, "mailbox", r.mailbox, w);
  readText(t, "dupOf", r.dupOf, w);
  readText(t, "note", r.note, w);
  readList(t, "mails", r.mails, w, decodeMail);
}

// ---- the import ----

// Keys that decide who may reach the server, how people sign in, and where its mail,
// backups, webhooks and Microsoft 365 access go. A file from elsewhere must not set them
// behind the operator's back: they stay as the administrator set them.
bool protectedSetting(std::string_view key) {
  static const std::set<std::string, std::less<>> kKeys = {
      "allowednetworks", "mfarequired", "sessionidleminutes", "seclogmonths",
      "agentapproval",   "backupdir",   "webhookurl",
  };
  const std::string k = toLower(key);
  return kKeys.count(k) > 0 || hasPrefix(k, "smtp") || hasPrefix(k, "m365");
}

// The settings of the file over the stored ones, each key on its own; what is not taken is
// reported, so that the operator sees more than counters.
void takeSettings(Tx& tx, const Json& settings, std::vector<std::string>& skipped) {
  const auto& known = settingKeys();
  for (const auto& [key, value] : settings.items()) {
    std::string reason;
    Json stored = value;
    if (protectedSetting(key)) {
      reason = "sicherheitsrelevant, nur in den Einstellungen änderbar";
    } else if (auto it = std::find_if(known.begin(), known.end(),
                                      [&](const auto& k) { return k.first == key; });
               it != known.end()) {
      try {
        std::optional<Json> v = convertSetting(key, it->second, value, "");
        if (!v) continue;
        stored = std::move(*v);
      } catch (const Error& e) {
        reason = e.what();
      }
    }
    if (!reason.empty()) {
      skipped.push_back(fmt::format("Einstellung nicht übernommen: {} ({})", key, reason));
      continue;
    }
    tx.Settings()[key] = std::move(stored);
  }
}

// The part of an attachment name after its last folder separator, "\" counted as one.
std::string attachmentName(std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  const size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// A name nothing is left of ("", "C:\Ablage\") could not be downloaded: such a file is
// "Anhang", "Anhang (2)", … as the ticket's other names leave free.
std::string downloadableName(const std::vector<Attachment>& taken, std::string name) {
  if (!trimSpace(name).empty()) return name;
  const auto used = [&](const std::string& n) {
    return std::any_of(taken.begin(), taken.end(),
                       [&](const Attachment& a) { return a.Name == n; });
  };
  name = "Anhang";
  for (int n = 2; used(name); ++n) name = fmt::format("Anhang ({})", n);
  return name;
}

struct fileCopy {
  std::string object, attachment, path;
};

// The file an attachment path names, for the copy: only a regular file, judged on the open
// descriptor before a byte is read; a FIFO or a device would block the import or never end.
// Throws when the file is gone or no longer a regular one.
RegularFile openForCopy(const std::string& path) {
  RegularFile f = RegularFile::open(path);
  switch (f.kind()) {
    case RegularFile::Kind::regular:
      return f;
    case RegularFile::Kind::missing:
      throw Error(fmt::format("Lesen von {}: {}", path, std::generic_category().message(ENOENT)));
    case RegularFile::Kind::directory:
      throw Error(fmt::format("Lesen von {}: {}", path, std::generic_category().message(EISDIR)));
    case RegularFile::Kind::other:
      break;
  }
  throw Error(fmt::format("Lesen von {}: keine reguläre Datei ({})", path, f.what()));
}

std::string rfc3339(const Time& t) {
  return t.isZero() ? std::string() : formatRFC3339(t.utc());
}

class Importer {
 public:
  Importer(Tx& tx, const importFile& file)
      : tx_(tx),
        file_(file),
        source_(file.source.empty() ? "import" : file.source),
        actor_{"", "Import (" + source_ + ")"} {}

  void run(importResult& res) {
    takeSettings(tx_, file_.settings, res.settingsSkipped);
    customers(res.counts);
    contacts(res.counts);
    knownTickets();
    for (const importTicket& t : file_.tickets) ticket(t, res.counts);
    tx_.RaiseSeq(highest_);
  }

  std::vector<fileCopy> copies;
  std::vector<std::string> filesSkipped;

 private:
  void customers(importCounters& n) {
    for (const importCustomer& c : file_.customers) {
      const Obj* org = tx_.Find("Organisation", "displayName", c.Name);
      if (!org) {
        Obj o;
        o.Class = "Organisation";
        o.P["displayName"] = c.Name;
        o.P["address"] = c.Address;
        o.P["phone"] = c.Phone;
        o.P["email"] = c.Email;
        o.P["tenantDomain"] = c.Domain;
        Obj* added = tx_.Add(std::move(o));
        addHist(tx_, *added, actor_, "Kunde aus E-Mail-Import angelegt", {});
        org = added;
        ++n.customers;
      }
      // A ticket without a customer must not land at a customer the file gave no key.
      if (!c.Key.empty()) orgs_[c.Key] = org->ID;
    }
  }

  void contacts(importCounters& n) {
    for (const Obj* u : tx_.Live("User")) {
      const std::string mail = u->S("email");
      if (!mail.empty()) users_.emplace(toLower(mail), u->ID);
    }
    for (const importContact& c : file_.contacts) {
      const std::string addr = toLower(trimSpace(c.Email));
      if (addr.empty() || users_.count(addr)) continue;
      Obj u;
      u.Class = "User";
      u.P["displayName"] = c.Name.empty() ? addr : c.Name;
      u.P["email"] = addr;
      u.P["loginEnabled"] = false;
      if (auto org = orgs_.find(c.Customer); org != orgs_.end()) u.Rel["org"] = {org->second};
      Obj* added = tx_.Add(std::move(u));
      addHist(tx_, *added, actor_, "Kontakt aus E-Mail-Import angelegt", {});
      users_.emplace(addr, added->ID);
      ++n.contacts;
    }
  }

  void knownTickets() {
    for (const Obj* o : tx_.All()) {
      const std::string no = o->S("ticketNo");
      if (!no.empty()) {
        tickets_.emplace(no, o->ID);
      } else if (o->Class == "Incident" && !o->S("imported").empty()) {
        // A ticket imported without a number would otherwise come in again at every run.
        tickets_.emplace(no, o->ID);
      }
    }
    highest_ = tx_.D().Seq;
  }

  void ticket(const importTicket& t, importCounters& n) {
    if (tickets_.count(t.ticketNo)) {
      ++n.skipped;
      return;
    }
    const bool closed = t.status == "Closed";
    Obj o;
    o.ID = newID();
    o.Class = "Incident";
    o.Num = t.num;
    std::string title(trimSpace(t.title));
    o.P["ticketNo"] = t.ticketNo;
    o.P["title"] = title.empty() ? "(ohne Betreff)" : title;
    o.P["description"] = t.description;
    o.P["source"] = "src.mail";
    o.P["classification"] = "cls.mail";
    o.P["impact"] = "2";
    o.P["urgency"] = "2";
    o.P["priority"] = calcPriority(tx_, o, kIncidentMatrix);
    o.P["imported"] = source_;
    o.P["mailConversation"] = t.conversation;
    o.P["mailbox"] = t.mailbox;
    o.P["status"] = closed ? "Closed" : "Open";
    if (auto org = orgs_.find(t.customer); org != orgs_.end()) o.Rel["org"] = {org->second};
    const std::string contact = toLower(t.contact);
    if (auto u = users_.find(contact); u != users_.end()) {
      o.Rel["affectedUser"] = {u->second};
      o.P["mailFrom"] = contact;
    }
    const Time created = t.created.utc();
    if (closed) {
      const Time end = t.closedAt.isZero() ? created : t.closedAt;
      o.SetT("resolvedDate", end);
      o.SetT("closedDate", end);
      o.SetT("csatSent", end);
      o.P["resolutionDescription"] = t.resolution;
    }
    if (!t.dupOf.empty()) {
      if (auto dup = tickets_.find(t.dupOf); dup != tickets_.end())
        o.Rel["relatedItems"] = {dup->second};
    }

    bool answered = false;
    for (const importMail& m : t.mails) {
      Json saved = Json::array();
      const std::string by = m.fromName.empty() ? m.from : m.fromName;
      for (const importFile2& f : m.files) {
        // A file that is not there is left out without a word: exports often reference
        // files that were never handed over. Anything else that is no regular file is
        // named, since the export meant something by it.
        if (f.path.empty()) continue;
        const RegularFile file = RegularFile::open(f.path);
        if (file.kind() == RegularFile::Kind::other) {
          filesSkipped.push_back(fmt::format(
              "Anhang nicht übernommen: {} (keine reguläre Datei: {})", f.path, file.what()));
        }
        if (file.kind() != RegularFile::Kind::regular) continue;
        const std::string id = newID();
        const std::string name = downloadableName(o.Attachments, attachmentName(f.name));
        o.Attachments.push_back(Attachment{id, name, file.size(), m.at.utc(), by});
        copies.push_back({o.ID, id, f.path});
        saved.push_back(Json{{"id", id}, {"name", name}});
        ++n.files;
      }
      appendMailThread(o, Json{{"dir", m.dir},
                               {"from", m.from},
                               {"fromName", m.fromName},
                               {"to", m.to},
                               {"cc", m.cc},
                               {"subject", m.subject},
                               {"body", m.body},
                               {"at", rfc3339(m.at)},
                               {"internetMessageId", m.internetMessageId},
                               {"conversationId", m.conversationId},
                               {"attachments", saved.empty() ? Json() : saved},
                               {"mailbox", m.mailbox},
                               {"imported", true}});
      if (!answered && m.dir == "out" && !m.at.isZero()) {
        o.SetT("firstResponseDate", m.at);
        answered = true;
      }
      ++n.mails;
    }

    Obj* s = tx_.Add(std::move(o));
    s->Created = created;
    if (!t.mails.empty() && !t.mails.back().at.isZero()) s->Modified = t.mails.back().at.utc();
    std::string note = fmt::format("Aus {} importiert ({} E-Mails)", source_, t.mails.size());
    if (!t.note.empty()) note += " – " + t.note;
    addLog(tx_, *s, actor_, "system", note, true, 0);
    s->Log.back().At = created;
    if (closed) {
      addLog(tx_, *s, actor_, "status", "Geschlossen (beim Import)", true, 0);
      s->Log.back().At = s->T("closedDate");
    }
    addHist(tx_, *s, actor_, "Aus E-Mail-Verlauf importiert", {});

    tickets_.emplace(t.ticketNo, s->ID);
    ++n.tickets;
    ++(closed ? n.closed : n.open);
    highest_ = std::max(highest_, t.num);
  }

  Tx& tx_;
  const importFile& file_;
  const std::string source_;
  const Actor actor_;
  std::map<std::string, std::string> orgs_;     // customer key -> organisation id
  std::map<std::string, std::string> users_;    // address in lower case -> user id
  std::map<std::string, std::string> tickets_;  // known ticket number -> object id
  int64_t highest_ = 0;
};

}  // namespace

importFile decodeImportFile(std::string_view text) {
  const Json doc = parseJson(text);
  importFile f;
  if (doc.is_null()) return f;
  if (!doc.is_object()) throw Error("Objekt erwartet");
  readText(doc, "source", f.source, "");
  if (const Json* s = memberValue(doc, "settings")) {
    if (!s->is_object()) refuse("settings", "Objekt erwartet");
    f.settings = *s;
  }
  readList(doc, "customers", f.customers, "",
           [](const Json& c, importCustomer& r, const std::string& w) {
             readText(c, "Key", r.Key, w);
             readText(c, "Name", r.Name, w);
             readText(c, "Address", r.Address, w);
             readText(c, "Phone", r.Phone, w);
             readText(c, "Email", r.Email, w);
             readText(c, "Domain", r.Domain, w);
           });
  readList(doc, "contacts", f.contacts, "",
           [](const Json& c, importContact& r, const std::string& w) {
             readText(c, "Name", r.Name, w);
             readText(c, "Email", r.Email, w);
             readText(c, "Customer", r.Customer, w);
           });
  readList(doc, "tickets", f.tickets, "", decodeTicket);
  return f;
}

importResult importMails(App& app, const importFile& file, const ImportBeforeCopy& hook) {
  importResult res;
  std::vector<fileCopy> copies;
  app.store().Write([&](Tx& tx) {
    Importer imp(tx, file);
    imp.run(res);
    copies = std::move(imp.copies);
    res.filesSkipped = std::move(imp.filesSkipped);
  });
  if (hook) hook();
  Store& store = app.store();
  for (const fileCopy& c : copies) {
    RegularFile in = openForCopy(c.path);
    writeAttachmentFrom(store.dataDir(), store.key(), c.object, c.attachment,
                        [&](char* data, size_t n) { return in.read(data, n); });
  }
  return res;
}

int runImportMails(const std::vector<std::string>& args, std::FILE* out,
                   const ImportBeforeCopy& hook) {
  FlagSet flags("import-mails");
  std::string path, dataDir;
  flags.stringVar(&path, "file", "", "Importdatei (JSON)");
  flags.stringVar(&dataDir, "data", defaultDataDir(), "Datenverzeichnis");
  if (auto code = parseCommandFlags(flags, "import-mails", args)) return *code;
  if (path.empty()) {
    std::fputs("--file angeben\n", out);
    return 2;
  }

  importFile file;
  try {
    const std::string text = readFile(path);
    try {
      file = decodeImportFile(text);
    } catch (const Error& e) {
      std::fprintf(out, "Importdatei ungültig: %s\n", e.what());
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(out, "%s\n", e.what());
    return 1;
  }

  std::unique_ptr<App> app;
  try {
    DataDir dir(dataDir, MasterKeys::fromEnvironment());
    dir.claim("import-mails");
    // No module joins: the tickets are entered directly, so nothing may listen or notify.
    app = std::make_unique<App>(OpenStore(dir), Modules{});
  } catch (const std::exception& e) {
    std::fprintf(out, "%s\n", e.what());
    return 1;
  }
  seedDefaults(*app);
  seedHelpLibrary(*app);

  importResult res;
  try {
    res = importMails(*app, file, hook);
  } catch (const std::exception& e) {
    std::fprintf(out, "Import fehlgeschlagen: %s\n", e.what());
    return 1;
  }
  try {
    app->store().Save();
  } catch (const std::exception& e) {
    std::fprintf(out, "%s\n", e.what());
    return 1;
  }
  for (const std::string& line : res.settingsSkipped) std::fprintf(out, "%s\n", line.c_str());
  for (const std::string& line : res.filesSkipped) std::fprintf(out, "%s\n", line.c_str());
  const importCounters& n = res.counts;
  std::fprintf(out,
               "Import fertig: %lld Kunden, %lld Kontakte, %lld Tickets (%lld offen, %lld "
               "geschlossen), %lld E-Mails, %lld Anhänge, %lld übersprungen\n",
               (long long)n.customers, (long long)n.contacts, (long long)n.tickets,
               (long long)n.open, (long long)n.closed, (long long)n.mails, (long long)n.files,
               (long long)n.skipped);
  return 0;
}

}  // namespace pelkar
