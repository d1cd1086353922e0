/*
 * Turns object events into outbox mails and webhook posts and delivers both outside the
 * transaction that raised them. queue runs inside the writer's transaction: it matches the cached
 * subscriptions, renders the templates, appends waiting records and signals the worker, whose
 * flush sends them and writes each outcome back in a transaction of its own. Webhooks take a
 * separate path, from an after-commit hook through a capped queue to the threads started by the
 * constructor. Separate mutexes guard the subscription cache, the worker's signal and the webhook
 * queue, and a fourth makes concurrent flushes take turns.
 */
#include "mail/notifier.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/error.h"
#include "base/http_client.h"
#include "base/log.h"
#include "base/mail/text.h"
#include "base/text.h"
#include "mail/system_mail.h"
#include "model/classes.h"
#include "model/criteria.h"
#include "model/events.h"
#include "model/history.h"
#include "model/lists.h"
#include "model/local_time.h"
#include "server/app.h"
#include "store/ids.h"
#include "store/store.h"

#include <date/date.h>

namespace pelkar {
namespace {

// The outbox length queue trims to after every append. Waiting records are exempt from the
// trimming, so this is a target and not a hard limit.
constexpr size_t kQueueKeep = 300;

// Strings pass through unquoted and numbers become their text, so a priority of 2 renders as "2".
// Booleans, null, arrays and objects give an empty string.
std::string textOf(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  if (v.is_number_float()) return goFormatFloat(v.get<double>());
  return {};
}

// An unknown id gives an empty string just as a missing address does; recipients drops both.
std::string emailOf(const Tx& tx, std::string_view id) {
  const Obj* u = tx.Get(id);
  return u ? u->S("email") : std::string();
}

// The addresses of the event's object, looked up when the first subscription needs them.
struct Addressees {
  const Tx& tx;
  const Obj& o;
  // Unset means not looked up yet, while an empty string means looked up and no address found. The
  // difference keeps a user without an address from being fetched again for every further
  // subscription.
  std::optional<std::string> assigned, affected;

  const std::string& of(std::optional<std::string>& slot, const char* rel) {
    if (!slot) slot = emailOf(tx, o.R1(rel));
    return *slot;
  }
};

// Collects the addresses in a fixed order: assignee, affected user, reviewers, then the
// subscription's own list. An empty result makes queue write no record at all.
std::vector<std::string> recipients(Addressees& who, const Obj& sub) {
  const Tx& tx = who.tx;
  const Obj& o = who.o;
  std::vector<std::string> out;
  // The comparison is exact, so the same address in different letter case counts as two
  // recipients.
  auto add = [&out](std::string_view a) {
    if (!a.empty() && std::find(out.begin(), out.end(), a) == out.end()) out.emplace_back(a);
  };
  auto isTrue = [&sub](const char* key) {
    auto it = sub.P.find(key);
    return it != sub.P.end() && it->second.is_boolean() && it->second.get<bool>();
  };
  if (isTrue("toAssigned")) add(who.of(who.assigned, "assignedTo"));
  if (isTrue("toAffected")) add(who.of(who.affected, "affectedUser"));
  if (isTrue("toReviewers") && o.Class == "ReviewActivity") {
    if (auto it = o.P.find("reviewers"); it != o.P.end() && it->second.is_array()) {
      for (const Json& r : it->second) {
        if (r.is_object() && r.contains("user")) add(emailOf(tx, textOf(r["user"])));
      }
    }
  }
  auto list = sub.P.find("toAddresses");
  if (list == sub.P.end() || !list->second.is_string()) return out;
  const std::string_view text = list->second.get_ref<const std::string&>();
  size_t start = 0;
  // The index runs one past the end so that the last address is added without a separator after
  // it. For "a, b;c" the comma adds "a", the blank finds an empty piece and only moves start, the
  // semicolon adds "b" and the end adds "c".
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ',' || text[i] == ';' || text[i] == ' ') {
      if (i > start) add(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// A text property as it stands in the subscription, without a copy; empty for anything else.
std::string_view textProp(const Obj& o, std::string_view key) {
  auto it = o.P.find(key);
  return it != o.P.end() && it->second.is_string()
             ? std::string_view(it->second.get_ref<const std::string&>())
             : std::string_view();
}

Json webhookPayload(const Tx& tx, const Obj& o, std::string_view event, const Time& at) {
  Json p = Json::object();
  // The event name arrives here as raised, so a comment on an Alert gives "alert.commented"
  // although subscriptions see it as "updated".
  p["event"] = toLower(o.Class) + "." + std::string(event);
  p["id"] = displayID(o);
  p["objectId"] = o.ID;
  p["title"] = displayName(&o);
  p["status"] = o.S("status");
  p["customer"] = nameOf(tx, o.R1("org"));
  p["at"] = formatRFC3339(at.utc());
  if (o.Class == "Alert") {
    p["severity"] = o.S("severity");
    p["resolutionState"] = o.S("resolutionState");
  }
  return p;
}

// The newest public comment as "by: text".
std::string lastComment(const Obj& o) {
  for (auto it = o.Log.rbegin(); it != o.Log.rend(); ++it) {
    // Private entries and entries of other kinds are passed over, so an older public comment can
    // still be the answer.
    if (!it->Private && (it->Kind == "analyst" || it->Kind == "enduser"))
      return std::string(it->By) + ": " + it->Text;
  }
  return {};
}

// The status's label: from the class's own status list first (an incident's statuses live
// in its own list), then the general ones; the status itself where no list knows it.
std::string statusLabel(const Tx& tx, const Obj& o) {
  const std::string status = o.S("status");
  std::vector<std::string> lists;
  if (const Class* c = classByName(o.Class)) {
    if (const Field* f = c->field("status"); f && !f->list.empty()) lists.push_back(f->list);
  }
  for (const char* l :
       {"IncidentStatus", "WorkItemStatus", "ActivityStatus", "ProblemStatus", "ResolutionState"}) {
    lists.emplace_back(l);
  }
  for (const std::string& l : lists) {
    // A label equal to the status counts as not found, and the next list is tried.
    std::string label = listLabel(tx.D().Lists, l, status);
    if (label != status) return label;
  }
  return status;
}

// The bare address of "smtpFrom": from the first "<" on, "<", ">" and blanks cut from both
// ends; else the setting as it stands.
std::string bareFrom(const std::string& from) {
  // "Desk <x>" is cut to "<x>" and then trimmed to "x". Without a "<" nothing is trimmed, not even
  // blanks at the ends.
  const size_t lt = from.find('<');
  if (lt == std::string::npos) return from;
  return std::string(trim(std::string_view(from).substr(lt), "<> "));
}

}  // namespace

Json MailRec::toJson() const {
  return toRecord().toJson();
}

OutboxRecord MailRec::toRecord() const {
  OutboxRecord rec(OutboxRecord::text(formatRFC3339Nano(At.utc())), To, OutboxRecord::text(Subject),
                   OutboxRecord::text(Body), Status, Rule, ID);
  if (Via.empty()) return rec;
  // A record with its way is no longer of the typed form; it is kept as its JSON.
  Json j = rec.toJson();
  j["via"] = Via;
  return OutboxRecord::fromJson(j);
}

MailRec MailRec::fromJson(const Json& v) {
  MailRec r;
  // Anything but an object gives an empty record instead of an error. In the same way an
  // unreadable "at" leaves the default time, and entries of "to" that are not text are left out.
  if (!v.is_object()) return r;
  auto str = [&v](const char* k) {
    auto it = v.find(k);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (auto t = parseRFC3339(str("at"))) r.At = *t;
  if (auto it = v.find("to"); it != v.end() && it->is_array()) {
    for (const Json& a : *it) {
      if (a.is_string()) r.To.push_back(a.get<std::string>());
    }
  }
  r.Subject = str("subject");
  r.Body = str("body");
  r.Status = str("status");
  r.Rule = str("rule");
  r.ID = str("id");
  r.Via = str("via");
  return r;
}

MailRec MailRec::fromRecord(const OutboxRecord& rec) {
  // Records with a "via" are stored as JSON by toRecord and have to be read back that way; the
  // typed branch below leaves Via empty.
  if (const Json* j = rec.json()) return fromJson(*j);
  MailRec r;
  if (auto t = parseRFC3339(rec.at())) r.At = *t;
  r.To = rec.to();
  r.Subject = rec.subject();
  r.Body = rec.body();
  r.Status = rec.status();
  r.Rule = rec.rule();
  r.ID = rec.id();
  return r;
}

void trimOutbox(Tx& tx, size_t keep) {
  const size_t n = tx.D().Outbox.size();
  if (n <= keep) return;
  // With 303 records and a keep of 300, three are asked for. The predicate spares waiting records,
  // so fewer may go when mails are still unsent.
  tx.OutboxDrop(n - keep, [](const OutboxRecord& r) { return r.status() != kWaiting; });
}

Notifier::Notifier(App& app, Options options) : app_(app), opts_(std::move(options)) {
  // The threads use hookMu_, hookCv_, hooks_ and hookStop_ at once. These exist by now because
  // hookThreads_ is declared after them, an order that has to stay.
  for (size_t i = 0; i < opts_.webhookThreads; ++i) {
    hookThreads_.emplace_back([this] { webhookLoop(hookStop_.get_token()); });
  }
}

Notifier::~Notifier() {
  // The stop request comes first, as it ends both the idle waits and the retry pauses. Clearing
  // the vector then joins the threads, so no member they use is destroyed while they run.
  hookStop_.request_stop();
  hookCv_.notify_all();
  hookThreads_.clear();
}

void Notifier::listenTo(ModelEvents& events) {
  // The callback keeps a bare pointer to this notifier, so the notifier has to live as long as
  // events can be raised.
  events.objectChanged.add(
      [this](Tx& tx, const Obj& o, std::string_view event, const std::vector<Change>& changes) {
        queue(tx, o, event, changes);
      });
}

void Notifier::kick() {
  {
    // The flag is set under the mutex the worker checks it with. Otherwise a signal could fall
    // between the worker's check and its sleep and go unnoticed until the next tick.
    std::lock_guard lock(kickMu_);
    pending_ = true;
  }
  kickCv_.notify_one();
}

std::vector<Notifier::ReadSub> Notifier::readSubs(const Tx& tx) {
  std::vector<ReadSub> out;
  for (const Obj* sub : tx.Live("Subscription")) {
    ReadSub& r = out.emplace_back();
    // A pointer to the store's own object, not a copy. It may be reused from the cache only while
    // the class mark stays the same.
    r.sub = sub;
    // Caught per subscription, so one with unreadable criteria is marked faulty and the others are
    // still read.
    try {
      auto en = sub->P.find("enabled");
      r.enabled = en != sub->P.end() && en->second.is_boolean() && en->second.get<bool>();
      r.targetClass = textProp(*sub, "targetClass");
      r.when = textProp(*sub, "when");
      r.changedField = textProp(*sub, "changedField");
      if (auto cr = sub->P.find("criteria"); cr != sub->P.end())
        r.criteria.emplace(criteriaFromAny(cr->second));
    } catch (const std::exception&) {
      r.faulty = true;  // skipped at every event, as it stands
    }
  }
  return out;
}

void Notifier::queue(Tx& tx, const Obj& o, std::string_view event,
                     const std::vector<Change>& changes) {
  // Subscriptions know no event of their own for comments: a "commented" event reaches those whose
  // "when" is "updated". The webhook further down still gets the original name.
  const std::string_view matching = event == "commented" ? "updated" : event;
  const Time at = tx.now();
  evalCtx ctx = evalCtxFor(tx);
  // Criteria, the records' "at" and the webhook all use this one instant, so they agree for the
  // whole event.
  ctx.now = at;
  bool added = false;
  // Subscriptions mostly share a few templates: each is filled once per event, and its
  // records share the texts.
  struct Filled {
    const Obj* tpl;
    OutboxRecord::Text subject, body;
  };
  std::vector<Filled> filled;
  OutboxRecord::Text atText;  // the records' "at", written once per event
  Addressees who{tx, o, {}, {}};
  // Held until the end of the function, because the loop works directly on subs_ and another event
  // could replace it meanwhile.
  std::lock_guard lock(subsMu_);
  // While this transaction holds a subscription for changing, it is read for this event
  // alone.
  const std::optional<uint64_t> mark = tx.ClassMark("Subscription");
  std::vector<ReadSub> fresh;
  if (!mark) {
    fresh = readSubs(tx);
    // Forgetting the mark makes the next event that gets one read the subscriptions again,
    // whatever this transaction does to them.
    subsMark_.reset();
  } else if (subsMark_ != mark) {
    subs_ = readSubs(tx);
    subsMark_ = mark;
  }
  for (ReadSub& r : mark ? subs_ : fresh) {
    try {
      if (r.faulty || !r.enabled || r.when != matching || !classMatches(o.Class, r.targetClass))
        continue;
      // The field condition narrows updates only; a "created" event passes whatever changedField
      // says. A comment counts as an update, so it passes only when the named field is among its
      // changes.
      if (!r.changedField.empty() && matching == "updated" &&
          std::none_of(changes.begin(), changes.end(),
                       [&](const Change& c) { return c.Field == r.changedField; }))
        continue;
      if (r.criteria && !r.criteria->match(o, ctx)) continue;
      const Obj& sub = *r.sub;
      const Obj* tpl = tx.Get(sub.R1("emailTemplate"));
      if (!tpl) continue;
      std::vector<std::string> to = recipients(who, sub);
      // Checked before rendering, so a subscription that reaches nobody costs no template work.
      if (to.empty()) continue;
      // Templates are compared by address, which is enough within one event since all come from
      // the same transaction.
      auto f = std::find_if(filled.begin(), filled.end(),
                            [tpl](const Filled& x) { return x.tpl == tpl; });
      if (f == filled.end()) {
        OutboxRecord::Text subject = OutboxRecord::text(render(tx, o, tpl->S("subject")));
        filled.push_back(
            {tpl, std::move(subject), OutboxRecord::text(render(tx, o, tpl->S("body")))});
        f = filled.end() - 1;
      }
      if (!atText) atText = OutboxRecord::text(formatRFC3339Nano(at.utc()));
      tx.OutboxAppend(OutboxRecord(atText, std::move(to), f->subject, f->body,
                                   std::string(kWaiting), std::string(textProp(sub, "displayName")),
                                   newID()));
      trimOutbox(tx, kQueueKeep);
      added = true;
    } catch (const std::exception& e) {
      // A subscription of the wrong form is skipped; the event itself succeeds.
      continue;
    }
  }
  if (added) kick();
  const std::string url = tx.SettingStr("webhookUrl", "");
  // Webhooks do not depend on subscriptions: with a URL set, each event of a work item or an Alert
  // is sent, even if no mail was queued.
  if (url.empty() || !(isWorkItem(o.Class) || o.Class == "Alert")) return;
  Json payload = webhookPayload(tx, o, event, at);
  // The payload is built above and moved into the callback, because the object and the transaction
  // must not be used once the write is over. Waiting for the commit means an undone write posts
  // nothing.
  tx.AfterCommit([this, url, payload = std::move(payload)]() mutable {
    submitWebhook(url, std::move(payload));
  });
}

std::string Notifier::render(const Tx& tx, const Obj& o, std::string_view text) const {
  // Without a "$" there can be no placeholder, so plain texts skip the scan.
  if (text.find('$') == std::string_view::npos) return std::string(text);
  static constexpr std::string_view kKeys[] = {
      "$ID$",         "$Title$",        "$Name$",     "$Status$",   "$Description$",
      "$AssignedTo$", "$AffectedUser$", "$Priority$", "$Customer$", "$LastComment$",
      "$Resolution$", "$Severity$",     "$Source$",   "$Link$",     "$Created$",
  };
  // Each value is worked out when the text first names it: a template names a few, and some
  // (the status label, the local time) are dear.
  std::optional<std::string> values[std::size(kKeys)];
  // The case numbers are positions in kKeys, so the two have to change together. The last key,
  // "$Created$" at 14, is served by the default branch; a key added to the table needs a case of
  // its own or it would render as the creation time.
  const auto compute = [&](size_t i) -> std::string {
    switch (i) {
      case 0:
        return displayID(o);
      case 1:
        return o.S("title");
      case 2:
        return displayName(&o);
      case 3:
        return statusLabel(tx, o);
      case 4:
        return o.S("description");
      case 5:
        return nameOf(tx, o.R1("assignedTo"));
      case 6:
        return nameOf(tx, o.R1("affectedUser"));
      case 7: {
        auto it = o.P.find("priority");
        return it == o.P.end() ? std::string() : textOf(it->second);
      }
      case 8:
        return nameOf(tx, o.R1("org"));
      case 9:
        return lastComment(o);
      case 10:
        return o.S("resolutionDescription");
      case 11:
        return o.S("severity");
      case 12:
        return o.S("source");
      case 13:
        return std::string(trimRight(tx.SettingStr("portalUrl", ""), "/"));
      default:
        return localMinuteDE(o.Created);
    }
  };
  // One pass over the text: a value that holds placeholder text is not replaced again.
  std::string out;
  out.reserve(text.size() + 64);
  size_t i = 0;
  while (i < text.size()) {
    const size_t dollar = text.find('$', i);
    if (dollar == std::string_view::npos) {
      out += text.substr(i);
      break;
    }
    out += text.substr(i, dollar - i);
    i = dollar;
    bool hit = false;
    for (size_t k = 0; k < std::size(kKeys); ++k) {
      if (text.substr(i, kKeys[k].size()) == kKeys[k]) {
        // Kept for the rest of this call, so a placeholder named twice is worked out once.
        if (!values[k]) values[k] = compute(k);
        out += *values[k];
        i += kKeys[k].size();
        hit = true;
        break;
      }
    }
    // An unknown placeholder stays as written, because only its "$" is copied here and the search
    // goes on behind it. In "$ID$: $Foo$" the first four characters become the id, while both "$"
    // of "$Foo$" are copied as they are.
    if (!hit) out += text[i++];
  }
  return out;
}

void Notifier::worker(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now() + opts_.tick;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(kickMu_);
      // Wakes on a signal, on the next tick or on a stop request, whichever comes first.
      kickCv_.wait_until(lock, stop, next, [this] { return pending_; });
      if (stop.stop_requested()) return;
      // Cleared before flush, so a signal arriving while mails are being sent leads to another
      // round instead of being lost.
      pending_ = false;
    }
    // The ticker keeps its rhythm: a signal does not move the next tick.
    const auto now = Clock::now();
    while (next <= now) next += opts_.tick;
    // An exception that leaves flush must not end the task. Records still marked as waiting are
    // picked up by the next round.
    try {
      flush();
    } catch (const std::exception& e) {
      logf("Postausgang: {}", e.what());
    }
  }
}

void Notifier::flush() {
  // The worker and a survey waiting for the mails before it may flush at once; one after the
  // other, every record is still sent once.
  std::lock_guard flushing(flushMu_);
  // The waiting records are copied out, so that no transaction stays open while a mail server
  // answers.
  const std::vector<MailRec> waiting = app_.store().Read([](const Tx& tx) {
    std::vector<MailRec> out;
    for (const OutboxRecord& r : tx.D().Outbox) {
      if (r.status() == kWaiting) out.push_back(MailRec::fromRecord(r));
    }
    return out;
  });
  for (const MailRec& rec : waiting) {
    std::string status(kSent);
    std::string via;
    try {
      // SMTP is the notifications' own way; without it they take the support mailbox that
      // sends the survey and the technicians' answers, so one ticket's mails all leave or
      // none does.
      const MailWays ways = app_.store().Read([&](const Tx& tx) { return mailWays(app_, tx); });
      // With neither way set up, send is still the one called: its error about missing settings
      // becomes the record's status below.
      if (ways.smtp || !ways.mailbox) {
        send(rec.To, rec.Subject, rec.Body);
      } else {
        sendThroughMailbox(app_, ways, rec.To, rec.Subject, rec.Body);
        via = kViaGraph;
      }
    } catch (const std::exception& e) {
      const std::string err = e.what();
      // The outcome is told apart by the wording of the error. The text thrown in send contains
      // these words, so changing it there would turn kNoChannel into an ordinary "Fehler: "
      // status.
      status = err.find("nicht eingerichtet") != std::string::npos ? std::string(kNoChannel)
                                                                   : "Fehler: " + err;
    }
    // One write per mail, so the outcomes already stored survive a later failure. The record is
    // looked up by its ID because appends and trimming may have shifted positions during the
    // sending; if it is gone, nothing is written.
    app_.store().Write([&](Tx& tx) {
      const OutboxList& ob = tx.D().Outbox;
      for (size_t i = 0; i < ob.size(); ++i) {
        if (ob[i].id() != rec.ID) continue;
        if (via.empty()) {
          tx.OutboxMut(i).setStatus(status);
        } else {
          // Rebuilt from the stored record, as a set Via changes the form in which toRecord keeps
          // it.
          MailRec done = MailRec::fromRecord(ob[i]);
          done.Status = status;
          done.Via = via;
          tx.OutboxMut(i) = done.toRecord();
        }
      }
    });
  }
}

void Notifier::send(const std::vector<std::string>& to, std::string_view subject,
                    std::string_view body) {
  SmtpServer server;
  std::string from;
  // The settings are copied out first, so the transaction is over before the connection is made.
  app_.store().Read([&](const Tx& tx) {
    server.host = tx.SettingStr("smtpHost", "");
    // A port stored as text counts as absent.
    server.port = static_cast<int>(tx.SettingInt("smtpPort", 587));
    server.user = tx.SettingStr("smtpUser", "");
    server.pass = tx.SettingStr("smtpPass", "");
    from = tx.SettingStr("smtpFrom", "");
  });
  if (server.host.empty() || from.empty()) throw Error("SMTP ist nicht eingerichtet");
  // Port 465 expects TLS from the first byte; for other ports the flag is false.
  server.implicitTls = server.port == 465;
  // Nothing a user typed may add a header line or an SMTP command.
  auto invalid = [](std::string_view a) {
    return Error(fmt::format("Ungültige E-Mail-Adresse: {}", escapeControls(a)));
  };
  // The whole setting, display name included, goes into the From header, so it is checked for
  // control characters here. The envelope takes only the bare address, which gets the stricter
  // check below.
  for (char c : from) {
    if (static_cast<unsigned char>(c) < ' ' || c == 0x7F) throw invalid(from);
  }
  SmtpEnvelope env{bareFrom(from), to};
  if (!validAddrSpec(env.from)) throw invalid(env.from);
  // One bad address fails the whole mail before anything is sent, so no recipient gets it.
  for (const std::string& a : to) {
    if (!validAddrSpec(a)) throw invalid(a);
  }
  std::string msg;
  msg.reserve(body.size() + 512);
  msg += "From: " + from + "\r\n";
  msg += "To: ";
  for (size_t i = 0; i < to.size(); ++i) msg += (i ? ", " : "") + to[i];
  msg += "\r\n";
  msg += "Subject: ";
  msg += headerNeedsEncoding(subject) ? qEncodeWords(subject) : std::string(subject);
  msg += "\r\n";
  msg += "Date: " + rfc5322Date(Time::now()) + "\r\n";
  msg += "MIME-Version: 1.0\r\n";
  msg += "Content-Type: text/plain; charset=utf-8\r\n";
  msg += "Content-Transfer-Encoding: 8bit\r\n";
  msg += "\r\n";
  msg += body;  // line ends become CR LF in smtpSend
  smtpSend(server, env, msg, opts_.smtp);
}

void Notifier::postWebhook(const std::string& url, const Json& payload) {
  HttpCall call;
  call.method = "POST";
  call.url = url;
  call.headers = {{"Content-Type", "application/json"}};
  call.body = toJson(payload);
  call.timeout = opts_.webhookTimeout;
  call.maxAnswer = 64 << 10;
  const std::stop_token stop = hookStop_.get_token();
  for (int attempt = 1; attempt <= 3; ++attempt) {
    try {
      // Redirects and client errors are retried just like server errors; only a status below 300
      // counts as delivered.
      if (httpCall(call).status < 300) return;
    } catch (const std::exception&) {
      // counts as a failed attempt
    }
    std::mutex mu;
    std::unique_lock lock(mu);
    std::condition_variable_any cv;
    // Nothing notifies this local condition variable and its predicate is false, so it serves as a
    // sleep that a stop request can cut short. With the default unit the pause is 5 s after the
    // first failure and 10 s after the second.
    if (cv.wait_for(lock, stop, opts_.retryUnit * attempt, [] { return false; }) ||
        stop.stop_requested())
      return;
  }
  logf("Webhook nicht zustellbar: {}", urlOrigin(url));
}

void Notifier::submitWebhook(std::string url, Json payload) {
  {
    std::lock_guard lock(hookMu_);
    // A full queue refuses the new delivery instead of blocking, since the caller is the thread
    // that has just committed a write.
    if (hookStop_.stop_requested() || hooks_.size() >= opts_.webhookQueue) {
      logf("Webhook verworfen (Warteschlange voll): {}", urlOrigin(url));
      return;
    }
    hooks_.emplace_back(std::move(url), std::move(payload));
  }
  hookCv_.notify_one();
}

void Notifier::webhookLoop(std::stop_token stop) {
  while (true) {
    std::pair<std::string, Json> job;
    {
      std::unique_lock lock(hookMu_);
      // The wait returns the predicate's value even after a stop request, so deliveries still
      // queued are taken out before the thread ends. Each then gets a single attempt, because the
      // pause in postWebhook returns at once.
      if (!hookCv_.wait(lock, stop, [this] { return !hooks_.empty(); })) return;
      job = std::move(hooks_.front());
      hooks_.pop_front();
    }
    // An exception leaving the thread function would end the whole process.
    try {
      postWebhook(job.first, job.second);
    } catch (const std::exception& e) {
      logf("Webhook: {}", e.what());
    }
  }
}

Notifier& notifier(App& app) {
  Notifier* n = app.attached().find<Notifier>();
  if (!n) throw Error("Benachrichtigungen nicht eingerichtet");
  return *n;
}

}  // namespace pelkar
