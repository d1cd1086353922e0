// The mail parser over a corpus of 500 messages beside sha256 of the same bytes; then the
// queue of the notifier for one incident update, with the 4 default and 20 more subscriptions
// of three criteria each, beside updateObject of the same change without the notifier, in
// the same run: the notifier's share of an update's write.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/mail/summary.h"
#include "base/mail/text.h"
#include "base/tables.h"
#include "bench_support.h"
#include "mail/notifier.h"
#include "model/actors.h"
#include "model/create.h"
#include "model/module.h"
#include "model/update.h"
#include "server/app.h"
#include "server/module.h"
#include "store/store.h"

using namespace pelkar;

namespace {

void addSub(Tx& tx, const std::string& id, const char* when, const char* field,
            const char* critField, const char* critValue) {
  Obj s;
  s.ID = id;
  s.Class = "Subscription";
  s.P["displayName"] = id;
  s.P["targetClass"] = "Incident";
  s.P["when"] = when;
  if (field) s.P["changedField"] = field;
  s.P["criteria"] = Json::array({{{"field", critField}, {"op", "eq"}, {"value", critValue}},
                                 {{"field", "title"}, {"op", "contains"}, {"value", "Drucker"}},
                                 {{"field", "priority"}, {"op", "notempty"}, {"value", ""}}});
  s.P["toAssigned"] = true;
  s.P["enabled"] = true;
  s.Rel["emailTemplate"] = {"mail.assigned"};
  tx.Add(std::move(s));
}

// 500 messages: plain, HTML, alternatives, attached messages, and every tenth a multipart
// with a base64 attachment of 1 to 4 MiB (more would fill a shared machine's memory).
std::vector<std::string> mailCorpus() {
  std::vector<std::string> out;
  std::string blob(4 << 20, '\0');
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = char((i * 2654435761u) >> 13);
  std::string b64;
  const std::string flat = base64Encode(blob);
  for (size_t i = 0; i < flat.size(); i += 76) b64.append(flat, i, 76).append("\r\n");
  const std::string head =
      "From: \"Anna Beispiel\" <anna@kunde.example>\r\nTo: b@x.example, c@x.example\r\n"
      "Subject: =?utf-8?q?Angebot_f=C3=BCr_Bonn?=\r\nDate: Tue, 10 Mar 2026 14:30:15 +0100\r\n"
      "Message-Id: <m@kunde.example>\r\n";
  std::string text;
  for (int i = 0; i < 60; ++i) text += "Sehr geehrte Damen und Herren, anbei das Angebot.\r\n";
  for (int i = 0; i < 500; ++i) {
    switch (i % 5) {
      case 0:
        out.push_back(head + "\r\n" + text);
        break;
      case 1:
        out.push_back(head + "Content-Type: text/html\r\n\r\n<html><body><p>" + text +
                      "</p></body></html>");
        break;
      case 2:
        if (i % 10 == 2) {
          const size_t len = size_t(1 + i / 10 % 4) << 20;
          out.push_back(head + "Content-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\n\r\n" +
                        text +
                        "--m\r\nContent-Type: application/pdf; name=a.pdf\r\n"
                        "Content-Transfer-Encoding: base64\r\n\r\n" +
                        b64.substr(0, len / 3 * 4 / 76 * 78) + "--m--\r\n");
          break;
        }
        [[fallthrough]];
      case 3:
        out.push_back(head + "Content-Type: multipart/alternative; boundary=a\r\n\r\n--a\r\n\r\n" +
                      text + "--a\r\nContent-Type: text/html\r\n\r\n<p>" + text +
                      "</p>\r\n--a--\r\n");
        break;
      default:
        out.push_back(head + "Content-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\n\r\n" + text +
                      "--m\r\nContent-Type: message/rfc822\r\n\r\n" + head + "\r\n" + text +
                      "--m--\r\n");
    }
  }
  return out;
}

// mbParseMail over the corpus beside sha256 of the same bytes, each the best of three passes.
void parserBench() {
  buildMailTextPatterns();
  const std::vector<std::string> corpus = mailCorpus();
  size_t bytes = 0;
  for (const std::string& m : corpus) bytes += m.size();
  using Clock = std::chrono::steady_clock;
  auto best = [&](auto&& pass) {
    double t = 1e9;
    for (int run = 0; run < 3; ++run) {
      const auto t0 = Clock::now();
      pass();
      t = std::min(t, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return t;
  };
  size_t sink = 0;
  const double parse = best([&] {
    for (const std::string& m : corpus) sink += mbParseMail(m).Text.size();
  });
  const double digest = best([&] {
    for (const std::string& m : corpus) sink += sha256(m)[0];
  });
  const double mb = double(bytes) / 1e6;
  std::printf(
      "mbParseMail: %.0f MB/s; sha256 of the same bytes: %.0f MB/s; parser / digest: %.2f "
      "(goal >= 0.5; %zu messages, %.0f MB, %zu)\n",
      mb / parse, mb / digest, digest / parse, corpus.size(), mb, sink % 10);
}

}  // namespace

int main(int argc, char** argv) {
  // "notifier": the notifier alone, for profiling.
  if (argc < 2 || std::string_view(argv[1]) != "notifier") parserBench();
  static const Module* const kModules[] = {&modelModule(), &serverModule()};
  initTables(kModules);
  const std::string root = "/tmp/pelkar-mail-bench-" + std::to_string(getpid());
  std::filesystem::create_directories(root);
  setenv("PELKAR_MACHINE_KEY_FILE", (root + "/mk").c_str(), 1);
  setenv("PELKAR_USER_KEY_FILE", (root + "/uk").c_str(), 1);
  App app(OpenStore(DataDir(root + "/daten", MasterKeys{root + "/mk", root + "/uk"})), kModules);
  Notifier n(app, Notifier::Options{});
  std::string incID, userA, userB;
  app.store().Write([&](Tx& tx) {
    Obj tpl;
    tpl.ID = "mail.assigned";
    tpl.Class = "EmailTemplate";
    tpl.P["subject"] = "[$ID$] Ihnen zugewiesen: $Title$";
    tpl.P["body"] =
        "Hallo $AssignedTo$,\n\nder Vorfall $ID$ wurde Ihnen zugewiesen.\n\n$Description$";
    tx.Add(std::move(tpl));
    addSub(tx, "sub.assigned", "updated", "assignedTo", "status", "Active");
    addSub(tx, "sub.resolved", "updated", "status", "status", "Resolved");
    addSub(tx, "sub.review", "updated", "status", "status", "InProgress");
    addSub(tx, "sub.alert", "created", nullptr, "severity", "critical");
    for (int i = 0; i < 20; ++i)
      addSub(tx, "sub.extra" + std::to_string(i), "updated", i % 2 ? "assignedTo" : "status",
             "urgency", "2");
    for (std::string* u : {&userA, &userB}) {
      Obj o;
      o.Class = "User";
      o.P["email"] = "ana@example.test";
      *u = tx.Add(std::move(o))->ID;
    }
    incID =
        createObject(tx, "Incident", {{"classification", "ic.other"}, {"title", "Drucker im Büro"}},
                     {{"affectedUser", {userA}}}, systemActor)
            ->ID;
  });
  constexpr int kRounds = 200;
  int flip = 0;
  // Each event is timed on its own and each side gives its median: on a busy machine a run of
  // many events is cut by the scheduler, more often the longer it is, and the side with the
  // notifier runs ten times as long; a single event mostly is not.
  using Clock = std::chrono::steady_clock;
  std::vector<double> plainTimes, bothTimes;
  auto update = [&](bool withQueue) {
    std::vector<double>& times = withQueue ? bothTimes : plainTimes;
    app.store().Write([&](Tx& tx) {
      for (int i = 0; i < kRounds; ++i) {
        const std::string& u = (flip++ % 2) ? userA : userB;
        const auto t0 = Clock::now();
        auto changes = updateObject(tx, *tx.Get(incID), {}, {{"assignedTo", {u}}}, systemActor);
        if (withQueue) n.queue(tx, *tx.Get(incID), "updated", changes);
        // The worker sends and the notifier cuts the outbox as events come; here nothing
        // sends, so each event starts from an empty one (on both sides, so the figures stay
        // comparable). Dropped as a cut drops them: into the journal, freed with it.
        tx.OutboxDrop(SIZE_MAX, [](const OutboxRecord&) { return true; });
        times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      }
      // Each round starts from the same object and outbox, so that the history and the
      // outbox do not grow from run to run and the two sides measure the same work.
      tx.OutboxDrop(SIZE_MAX, [](const OutboxRecord&) { return true; });
      tx.Mut(incID)->History.clear();
    });
  };
  // Alternated, so that a busy spell of the machine falls on both sides alike.
  for (int run = 0; run < 10; ++run) {
    update(false);
    update(true);
  }
  auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  const double plain = median(plainTimes);
  const double both = median(bothTimes);
  std::printf(
      "updateObject alone: %.1f µs; with queue (24 subscriptions): %.1f µs; notifier's "
      "share of the write: %.0f %%; the notifier / updateObject: %.2f (target <= 5), update "
      "with queue / alone: %.2f (medians of %zu events each)\n",
      plain * 1e6, both * 1e6, 100.0 * (both - plain) / both, (both - plain) / plain, both / plain,
      plainTimes.size());
  std::filesystem::remove_all(root);
  return 0;
}
