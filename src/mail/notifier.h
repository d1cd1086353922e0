#pragma once
// The notifier: object events become outbox mails (by subscription) and webhook calls; the
// outbox worker sends the mails over SMTP.
//
// One Notifier per App (made by the mail module's attach, reached with notifier(app)).
// Threads: queue runs on the caller's thread inside its write transaction; kick never
// blocks; worker runs on a task of its own and is the only caller of flush; send and
// postWebhook may run on any thread outside every transaction. Webhooks go to a small pool
// of threads with a capped queue, stopped and joined by the destructor.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/mail/smtp.h"
#include "base/timeutil.h"
#include "model/criteria.h"
#include "store/obj.h"
#include "store/outbox.h"

namespace pelkar {

class App;
class Tx;
struct ModelEvents;

// One outgoing mail of the outbox ("outbox" of the document, oldest first). JSON keys in
// this order, all always written: "at", "to", "subject", "body", "status", "rule", "id"; then
// "via" when set.
struct MailRec {
  Time At;  // UTC, RFC 3339 with fraction
  std::vector<std::string> To;
  std::string Subject;
  std::string Body;
  std::string
      Status;  // kWaiting, then kSent, "Fehler: …" or kNoChannel; "sent"/"error" for system mails
  std::string Rule;
  std::string ID;
  // The way a mail went: kViaSMTP or kViaGraph. The outbox worker's records name it only
  // when they left through the support mailbox; theirs is SMTP otherwise.
  std::string Via;

  Json toJson() const;
  OutboxRecord toRecord() const;
  // Missing or mistyped members stay empty.
  static MailRec fromJson(const Json& v);
  static MailRec fromRecord(const OutboxRecord& r);
};

inline constexpr std::string_view kViaSMTP = "smtp";
inline constexpr std::string_view kViaGraph = "m365";
inline constexpr std::string_view kWaiting = "wartet";
inline constexpr std::string_view kSent = "gesendet";
inline constexpr std::string_view kNoChannel = "nicht gesendet (kein SMTP-Kanal eingerichtet)";

// Cuts the outbox to `keep` records by dropping the oldest records that are not waiting; a
// waiting record is never dropped, so the outbox may stay longer while mails wait.
void trimOutbox(Tx& tx, size_t keep);

class Notifier {
 public:
  struct Options {
    std::chrono::milliseconds tick = std::chrono::seconds(30);  // the worker's rhythm
    SmtpLimits smtp;
    // Webhooks: the wait after failed attempt n is n × retryUnit.
    std::chrono::milliseconds webhookTimeout = std::chrono::seconds(10);
    std::chrono::milliseconds retryUnit = std::chrono::seconds(5);
    size_t webhookThreads = 2;
    size_t webhookQueue = 100;  // deliveries waiting beyond these are dropped (and logged)
  };

  Notifier(App& app, Options options);
  explicit Notifier(App& app) : Notifier(app, Options{}) {}
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Calls queue for every object event of the work-item rules.
  void listenTo(ModelEvents& events);

  // Leaves one pending signal for the worker; a second one while one waits is dropped.
  void kick();

  // Matches the event against the subscriptions and appends one waiting record per match to
  // the outbox, all through `tx` (so an undone write takes them back); a webhook, when
  // "webhookUrl" is set and the class takes part, leaves after the write committed. Never
  // throws for a faulty subscription: it is skipped.
  void queue(Tx& tx, const Obj& o, std::string_view event, const std::vector<Change>& changes);

  // The placeholders of a template text filled with the object's values.
  std::string render(const Tx& tx, const Obj& o, std::string_view text) const;

  // Runs flush on every signal and on every tick of the worker's rhythm until `stop`.
  void worker(std::stop_token stop);
  // Sends every waiting record once, over SMTP when it is set up and else through the
  // support mailbox, and writes back its status. Outside every transaction; concurrent calls
  // run one after the other.
  void flush();

  // Delivers one plain-text mail with the SMTP settings read now. Throws Error: "SMTP ist
  // nicht eingerichtet", "Ungültige E-Mail-Adresse: …" before connecting, or the dialogue's
  // error. Outside every transaction.
  void send(const std::vector<std::string>& to, std::string_view subject, std::string_view body);

  // Posts the payload up to three times, waiting n × retryUnit after failure n, and logs
  // "Webhook nicht zustellbar: <scheme://host:port>" after the third. Returns early when the
  // notifier stops. Runs on the calling thread.
  void postWebhook(const std::string& url, const Json& payload);
  // Hands a delivery to the pool; drops it (and logs) when the queue is full or stopping.
  void submitWebhook(std::string url, Json payload);

 private:
  void webhookLoop(std::stop_token stop);

  // A live subscription as read for matching: what decides whether an event concerns it,
  // and its criteria prepared.
  struct ReadSub {
    const Obj* sub;
    bool enabled = false;
    std::string targetClass, when, changedField;
    std::optional<PreparedCriteria> criteria;  // none: the subscription has no "criteria"
    bool faulty = false;                       // of a form that cannot be read: skipped
  };
  // The live subscriptions in Live order, read.
  static std::vector<ReadSub> readSubs(const Tx& tx);

  App& app_;
  const Options opts_;

  std::mutex flushMu_;

  std::mutex kickMu_;
  std::condition_variable_any kickCv_;
  bool pending_ = false;

  // Each event checks every subscription, and reading a subscription costs more than
  // matching it: they are read again only once the store's mark of the class moved.
  // Guarded by subsMu_.
  std::mutex subsMu_;
  std::vector<ReadSub> subs_;
  std::optional<uint64_t> subsMark_;  // none: subs_ not read yet

  std::mutex hookMu_;
  std::condition_variable_any hookCv_;
  std::deque<std::pair<std::string, Json>> hooks_;
  std::stop_source hookStop_;
  std::vector<std::jthread> hookThreads_;  // last: joined first
};

// The App's notifier (made by the mail module); throws Error when the module is not attached.
Notifier& notifier(App& app);

}  // namespace pelkar
