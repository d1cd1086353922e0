/*
 * Runs remote support over VNC connections that the server itself dials, and prepares the
 * customers' machines to accept them. hRcDirect judges a start, adds a session in state "consent"
 * and gives it to rcDirectTasks, whose thread runs rcDirectRun: the dial, then a reader, an input
 * pump and a picture loop side by side. The session is shared with the console routes, so once it
 * is in the hub its state and input queue are handled under the hub's mutex. The set-up routes
 * store network, port and password per customer; the scripts carry them to the devices, and a
 * later start dials with the same stored password.
 */
#include "remote/hub/direct.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>

#include "auth/seclog.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/jpeg.h"
#include "base/json.h"
#include "base/local_time.h"
#include "base/net.h"
#include "base/safe_file.h"
#include "base/shell.h"
#include "base/text.h"
#include "model/classes.h"
#include "model/history.h"
#include "platform/executable.h"
#include "platform/screen.h"
#include "remote/hub/authorize.h"
#include "remote/hub/console.h"
#include "remote/hub/device_url.h"
#include "remote/hub/host_program.h"
#include "remote/hub/hub.h"
#include "remote/hub/policy.h"
#include "remote/macos/universal.h"
#include "remote/rfb/client.h"
#include "server/access.h"
#include "server/app.h"
#include "server/json_io.h"
#include "server/objects_api.h"
#include "server/routes.h"
#include "store/ids.h"
#include "store/obj.h"
#include "store/store.h"

namespace pelkar {
namespace {

// The customer's id follows the prefix, so the password of customer "k1" lies in the store's
// secrets under "vnc:k1".
constexpr std::string_view kVncPrefix = "vnc:";
// Longest pause between two picture rounds, so at most about eight pictures a second (1000 / 120).
constexpr auto kFrameTick = std::chrono::milliseconds(120);
// Longest single wait of the input pump; after it the pump tests its conditions again even if
// nobody notified it.
constexpr auto kPumpWake = std::chrono::seconds(2);
constexpr std::string_view kNoCustomer = "Kunde nicht gefunden";

// One match is enough; an admin passes whatever names are asked for.
bool hasProfile(const Perm& p, std::initializer_list<std::string_view> names) {
  if (p.Admin()) return true;
  for (std::string_view n : names) {
    if (p.Profiles.count(std::string(n))) return true;
  }
  return false;
}

// Stricter than the start by code, which takes an unreadable body as an empty request: here it is
// a 400, and so is a body that is not an object.
Json bodyRecord(const Request& r) {
  Json body;
  try {
    body = readJSON(r);
  } catch (const Error&) {
    throw ApiError(400, std::string(kBadRequest));
  }
  if (!body.is_object()) throw ApiError(400, std::string(kBadRequest));
  return body;
}

// Reads a member as the record's field decodes it; a member of another kind makes the whole
// body unreadable, as it does for the console's strict decoder.
void needKind(bool ok) {
  if (!ok) throw ApiError(400, std::string(kBadRequest));
}
// A missing key gives 0, which validPort later turns into the default port; a value that jsonWhole
// refuses ends the request with 400.
int64_t intMember(const Json& body, std::string_view key) {
  const Json* v = memberValue(body, key);
  int64_t n = 0;
  if (v) needKind(jsonWhole(*v, n));
  return n;
}
// Ports 1 and 65535 pass; 0, -1 and 65536 all become 5900. The range is tested on the 64-bit
// value, before the narrowing to int could change it.
int validPort(int64_t port) {
  return port >= 1 && port <= 65535 ? int(port) : 5900;
}

// Takes null, so that the result of tx.Get can be passed in directly.
bool isOrg(const Obj* o) {
  return o && !o->Deleted && o->Class == "Organisation";
}

// Returns a copy that outlives the transaction. Empty means that no password is stored; callers
// rely on this to tell the two cases apart.
std::string secretOf(const Tx& tx, const std::string& orgID) {
  const auto& secrets = tx.D().Secrets;
  const auto it = secrets.find(std::string(kVncPrefix) + orgID);
  return it == secrets.end() ? std::string() : it->second;
}

// A comment value in a script: one line, whatever the customer's name holds.
std::string oneLine(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

// Screen sharing on a Mac asks nobody when the VNC password is right.
bool isMacPlatform(std::string_view platform) {
  // A substring match on the lowercased text: "macOS 14" and "Mac OS X" both count, an empty
  // platform does not.
  const std::string p = toLower(platform);
  return p.find("mac") != std::string::npos || p.find("os x") != std::string::npos ||
         p.find("darwin") != std::string::npos;
}

}  // namespace

// Classic VNC authentication uses no more than eight characters of a password, so a longer one
// would add nothing. Each character is drawn on its own from the alphabet.
std::string vncPassword() {
  std::string out;
  for (int i = 0; i < 8; ++i) out += kVncAlphabet[randomBelow(uint32_t(kVncAlphabet.size()))];
  return out;
}

// With `create` false the result may be empty, and the caller has to handle that. With `create`
// true a missing password is made and stored before it is returned.
std::string orgVNCPassword(App& app, const std::string& orgID, bool create) {
  std::string pw = app.store().Read([&](const Tx& tx) { return secretOf(tx, orgID); });
  if (!pw.empty() || !create) return pw;
  app.store().Write([&](Tx& tx) {
    // Read again inside the write transaction: another request may have stored a password since
    // the read above, and replacing it would make a script already handed out useless.
    pw = secretOf(tx, orgID);
    if (pw.empty()) {
      pw = vncPassword();
      tx.Secrets()[std::string(kVncPrefix) + orgID] = pw;
    }
  });
  return pw;
}

// ---- the session's threads ----

rcDirectTasks::~rcDirectTasks() {
  std::lock_guard lock(mu_);
  // All tasks are told to stop before the first is joined, so they wind down side by side and the
  // wait is that of the slowest, not the sum.
  for (Task& t : tasks_) t.thread.request_stop();
  for (Task& t : tasks_) {
    if (t.thread.joinable()) t.thread.join();
  }
}

// The flag is owned by both the thread and its list entry, so it stays valid whichever of them
// goes first.
void rcDirectTasks::start(std::function<void(std::stop_token)> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  // Finished sessions leave their thread behind; joining those costs nothing.
  std::erase_if(tasks_, [](const Task& t) { return t.done->load(); });
  // The function is moved into the thread, so whatever it captured lives as long as the session
  // runs.
  tasks_.push_back({std::jthread([fn = std::move(fn), done](std::stop_token stop) {
                      try {
                        fn(std::move(stop));
                      } catch (const std::exception&) {
                        // The session's own steps end it; nothing may escape the thread.
                      }
                      // Set as the last step: an entry whose flag is set has a thread with nothing
                      // left to do, so the join on erasing it returns almost at once.
                      done->store(true);
                    }),
                    done});
}

// Expects a session that is already in the hub in state "consent", and blocks until it is over.
// The arguments come by value because the request that started the session has long been answered
// by then.
void rcDirectRun(App& app, std::shared_ptr<rcSession> s, std::string address, std::string password,
                 std::string device, std::string hostText, rfbPeer peer, std::stop_token stop) {
  rcHub& hub = rcHubOf(app);
  // Joins two reasons to give up into the one token that the dial takes: the server's stop, passed
  // on by the callback, and the watcher seeing the session ended.
  std::stop_source abort;
  std::stop_callback onStop(stop, [&abort] { abort.request_stop(); });

  // While the dial runs (the device's user may take up to 100 s to answer), the session
  // must look alive to the hub, and a technician who closes the window must stop the dial.
  std::jthread watcher([&](std::stop_token done) {
    // Nobody notifies this local condition variable and its predicate stays false. It serves as a
    // sleep of one second that a stop request cuts short.
    std::mutex m;
    std::condition_variable_any cv;
    for (;;) {
      {
        std::lock_guard lock(hub.mu);
        s->LastHelper = hub.clock();
        if (s->State == "ended") abort.request_stop();
      }
      std::unique_lock lock(m);
      cv.wait_for(lock, done, std::chrono::seconds(1), [] { return false; });
      if (done.stop_requested()) return;
    }
  });
  std::shared_ptr<rfbClient> client;
  try {
    client = rfbDialOpt(address, password, hub.directDialTimeout, peer, abort.get_token());
  } catch (const std::exception& e) {
    // The watcher is joined before the hub's mutex is taken: it locks the same mutex in each
    // round, and joining it under the lock could wait forever.
    watcher.request_stop();
    watcher.join();
    std::lock_guard lock(hub.mu);
    hub.end(*s, e.what());
    return;
  }
  watcher.request_stop();
  watcher.join();
  {
    std::lock_guard lock(hub.mu);
    // The technician may have ended the session after the dial succeeded but before this lock.
    // Setting "active" now would bring an ended session back, so the fresh connection is closed
    // instead.
    if (s->State == "ended") {
      client->Close();
      return;
    }
    const auto [w, h] = client->size();
    s->State = "active";
    // One clock reading serves both fields, so the session starts with a helper that was heard of
    // at that very moment.
    s->Started = s->LastHelper = hub.clock();
    s->W = w;
    s->H = h;
    s->cond.notify_all();
  }
  // Remembers the address that worked: hRcDirect tries "rcHost" first when a later request names
  // no host. "demo" is a marker and not an address, so it is not stored.
  if (!device.empty() && hostText != "demo") {
    try {
      app.store().Write([&](Tx& tx) {
        if (Obj* o = tx.Mut(device)) o->P["rcHost"] = hostText;
      });
    } catch (const std::exception&) {
      // The address is a convenience for the next start; the session goes on without it.
    }
  }

  // What the reader leaves for the picture loop, guarded by doneMu. Declared before the two
  // threads, because locals are destroyed in reverse order: the threads are joined first, while
  // these still exist.
  std::mutex doneMu;
  std::condition_variable_any doneCv;
  bool readerDone = false;
  std::string readerErr;
  bool closedByUs = false;
  // Takes no stop token: run() blocks on the connection, and closing the client is what makes it
  // return. A close from this side arrives as rfbClosed and is kept apart from real errors, so
  // that it adds no text to the reason of the end.
  std::jthread reader([&] {
    std::string err;
    bool ours = false;
    try {
      client->run();
    } catch (const rfbClosed&) {
      ours = true;
    } catch (const std::exception& e) {
      err = e.what();
    }
    std::lock_guard lock(doneMu);
    readerDone = true;
    readerErr = std::move(err);
    closedByUs = ours;
    doneCv.notify_all();
  });
  // Carries the console's input to the device: hRcInput appends events to the session and notifies
  // its condition, and this thread takes them from there.
  std::jthread pump([&](std::stop_token pumpStop) {
    for (;;) {
      std::vector<rcEvent> batch;
      {
        std::unique_lock lock(hub.mu);
        // wait_for also returns on the time limit and on a stop request, so the loop tests all
        // three conditions again before going on.
        while (s->events.empty() && s->State == "active" && !pumpStop.stop_requested()) {
          s->cond.wait_for(lock, pumpStop, kPumpWake,
                           [&] { return !s->events.empty() || s->State != "active"; });
        }
        if (s->State != "active" || pumpStop.stop_requested()) {
          // The hub's mutex is released before the connection is closed, so that the closing holds
          // up no other session. The close makes the reader return, and that ends the picture
          // loop.
          lock.unlock();
          client->Close();
          return;
        }
        // Takes the whole queue in one step and leaves it empty, so hRcInput, which drops batches
        // while the queue is full, accepts input again. Injecting then runs without the hub's
        // mutex.
        batch.swap(s->events);
      }
      try {
        client->inject(batch);
      } catch (const std::exception&) {
        // Pictures keep coming; only the input is lost with the pump.
        return;
      }
    }
  });

  rcPictureStep pictures;
  // Each round asks in this order: has the connection ended, does the server stop, is the session
  // still active. Only then is a picture taken.
  for (;;) {
    {
      std::unique_lock lock(doneMu);
      // Waits out the tick, but wakes at once when the reader is done or a stop is requested.
      doneCv.wait_for(lock, stop, kFrameTick, [&] { return readerDone; });
      if (readerDone) break;
    }
    if (stop.stop_requested()) {
      // The server stops: the reader ends with the connection.
      client->Close();
      // This wait takes no stop token on purpose: the stop is already requested, so a wait with it
      // would return at once, before the reader has left its result.
      std::unique_lock lock(doneMu);
      doneCv.wait(lock, [&] { return readerDone; });
      break;
    }
    bool active = false;
    {
      std::lock_guard lock(hub.mu);
      // Since the watcher is gone, this mark in each round is what shows the hub that the
      // session's far end is alive.
      s->LastHelper = hub.clock();
      active = s->State == "active";
    }
    // Closes and goes round again instead of leaving: the next wait finds the reader done, so the
    // loop ends with the reader's result already filled in.
    if (!active) {
      client->Close();
      continue;
    }
    // No result means no picture in this round. Otherwise the returned size is what W and H later
    // tell the console.
    const auto full = client->snapshotInto(pictures.shot(), rcPictureStep::kMaxWidth);
    if (!full) continue;
    const auto [fullW, fullH] = *full;
    // Constant and shared, so the session and the recording job can hold the same bytes without
    // copying them.
    std::shared_ptr<const std::string> bytes;
    try {
      bytes = std::make_shared<const std::string>(pictures.encode());
    } catch (const std::exception&) {
      continue;  // this tick has no picture; the next one tries again
    }
    std::shared_ptr<const std::string> replaced;  // freed after the lock
    {
      std::lock_guard lock(hub.mu);
      replaced = rcPublish(*s, bytes);
      s->W = fullW;
      s->H = fullH;
      // Queued under the lock as a helper's picture is, so that the session's end, which waits
      // for the hub's queue, closes the recording after it.
      if (s->Record && s->State == "active") {
        // The job runs later and holds its own copies of the ids, a share of the picture and the
        // time read here. The recording thus gets the moment of the picture and not that of the
        // writing.
        hub.post([&app, trail = hub.trail, sid = s->ID, id = s->auditID, pic = bytes,
                  at = hub.clock()] { trail->rcRecord(app, sid, id, *pic, at); });
      }
    }
    // Called after the hub's mutex is released, so that sending to viewers does not hold up the
    // other sessions.
    rcSendPicture(*s);
  }
  // A reader that failed with "timeout" gives "Verbindung getrennt (timeout)"; a close from this
  // side leaves the plain text.
  std::string reason = "Verbindung getrennt";
  {
    // Released before the hub's mutex is taken; this function never holds both, so the two cannot
    // block each other.
    std::lock_guard lock(doneMu);
    if (!closedByUs && !readerErr.empty()) reason += " (" + readerErr + ")";
  }
  {
    std::lock_guard lock(hub.mu);
    hub.end(*s, reason);
  }
  client->Close();
  // The stop is requested first and the condition notified after it, so a waiting pump wakes and
  // finds a reason to leave. Returning then joins both threads.
  pump.request_stop();
  {
    std::lock_guard lock(hub.mu);
    s->cond.notify_all();
  }
}

// ---- starting a session ----

void hRcDirect(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  // The steps build on each other: the look-up fixes customer and host, the policy judges the
  // start, and only then are password and address settled and the session made. The answer goes
  // out before the dial is finished; the console follows the progress through the status route.
  if (!hasProfile(p, {"advop", "incident"})) throw ApiError(403, std::string(kForbidden));
  const Json body = bodyRecord(r);
  std::string device, org, host, password;
  needKind(readMember(body, "device", device));
  needKind(readMember(body, "org", org));
  needKind(readMember(body, "host", host));
  needKind(readMember(body, "password", password));
  const int64_t port = intMember(body, "port");
  rcStartReq req;
  needKind(readMember(body, "reason", req.Reason));
  needKind(readMember(body, "workItem", req.WorkItem));
  needKind(readMember(body, "viewOnly", req.ViewOnly));
  needKind(readMember(body, "emergency", req.Emergency));

  // Carries the findings out of the read transaction, so the errors are thrown after it. A device
  // that is unknown, deleted, of another class or hidden from the caller gives the same answer.
  struct Found {
    bool deviceMissing = false, orgHidden = false;
    std::string computer, user, platform, ticket, techOrg;
    bool mac = false;
  };
  Found f = app.store().Read([&](const Tx& tx) {
    Found out;
    // The ticket is only a text for the peer at the device. An unknown id or an object of another
    // kind leaves it empty and does not stop the start here.
    if (!req.WorkItem.empty()) {
      if (const Obj* wi = tx.Get(req.WorkItem)) {
        const Class* c = classByName(wi->Class);
        if (c && (c->kind == "workitem" || c->kind == "activity")) {
          out.ticket = std::string(trimSpace(displayID(*wi) + " – " + wi->S("title")));
        }
      }
    }
    if (!device.empty()) {
      const Obj* d = tx.Get(device);
      if (!d || d->Deleted || (d->Class != "WindowsComputer" && d->Class != "MobileDevice") ||
          !p.SeesOrg(d->R1("org"))) {
        out.deviceMissing = true;
        return out;
      }
      out.computer = d->S("displayName");
      // The device's own customer replaces the one in the request, so that policy and stored
      // password belong to the machine that is dialled.
      org = d->R1("org");
      out.user = d->S("loggedOnUser");
      if (out.user.empty()) out.user = nameOf(tx, d->R1("primaryUser"));
      out.platform = d->S("platform");
      out.mac = isMacPlatform(out.platform);
      if (out.platform.empty()) out.platform = "Windows";
      // A host typed by the technician wins. Otherwise the first filled field counts: the address
      // of the last connection that worked, then the IP address, then the DNS name.
      if (host.empty()) {
        for (const char* k : {"rcHost", "ipAddress", "dnsName"}) {
          if (!d->S(k).empty()) {
            host = d->S(k);
            break;
          }
        }
      }
    }
    if (!org.empty() && !p.SeesOrg(org)) out.orgHidden = true;
    out.techOrg = techOrgName(tx, p);
    return out;
  });
  if (f.deviceMissing) throw ApiError(404, "Gerät nicht gefunden");
  if (f.orgHidden) throw ApiError(404, std::string(kNoCustomer));
  // Only in demo mode, and only when the host is empty or reads "demo" in upper or lower case,
  // does the start go to the simulated host; another address is dialled even there.
  const bool demoHost = app.demo && (trimSpace(host).empty() || toLower(trimSpace(host)) == "demo");
  // Without a customer there is no policy to judge the start by, and the server would dial
  // any address it is given: only a caller who sees every customer may do that.
  if (org.empty() && !app.demo && !p.AllOrgs && !p.Admin()) {
    throw ApiError(404, std::string(kNoCustomer));
  }
  const bool orgUnattended = app.store().Read([&](const Tx& tx) {
    const Obj* o = org.empty() ? nullptr : tx.Get(org);
    return o && o->B("rcUnattended");
  });
  const bool unattended = orgUnattended || f.mac;
  rcHub& hub = rcHubOf(app);
  // The call may shorten the reason and force ViewOnly, so `req` must be used in its changed form
  // from here on. In demo mode the start is judged as an attended one.
  rcAuthorized auth = rcAuthorize(app, p, org, req, app.demo ? false : unattended, hub.clock());
  if (auth.refusal) {
    const AuditCaller who = callerOf(p);
    audit(secLog(app), &r, &who, "rc.denied",
          (f.computer.empty() ? host : f.computer) + ": " + auth.refusal->what(), false);
    return writeRCErr(w, *auth.refusal);
  }
  host = std::string(trimSpace(host));
  // A password from the request wins over the stored one. None is created here, because the device
  // would not know a new one.
  if (password.empty() && !org.empty()) password = orgVNCPassword(app, org, false);
  std::string address;
  if (demoHost) {
    // The simulated host brings its own address and password. The host text becomes "demo", which
    // keeps rcDirectRun from storing it at the device.
    address = startSimHost(app);
    password = simHostPassword(app);
    host = "demo";
  } else {
    if (host.empty()) throw ApiError(400, "Bitte IP-Adresse oder Rechnernamen angeben");
    if (password.empty()) {
      throw ApiError(400,
                     "Für diesen Kunden ist noch kein Fernwartungskennwort hinterlegt "
                     "(Fernwartung › Direkte Fernwartung)");
    }
    const std::string portText = std::to_string(validPort(port));
    address =
        host.find(':') != std::string::npos ? "[" + host + "]:" + portText : host + ":" + portText;
  }
  if (f.computer.empty()) f.computer = host;

  // Filled without a lock, because no other thread knows the session before hub.add.
  auto s = std::make_shared<rcSession>();
  s->ID = randToken(9);
  s->Token = randToken(24);
  s->Computer = f.computer;
  s->User = f.user.empty() ? "–" : f.user;
  s->OS = (device.empty() ? std::string() : f.platform) + " (direkt, " + host + ")";
  // Stays so until rcDirectRun has its connection and sets "active"; until then hRcInput refuses
  // input.
  s->State = "consent";
  s->Tech = p.Name;
  s->TechID = p.UserID;
  s->TechOrg = f.techOrg;
  s->workItem = req.WorkItem;
  rfbPeer peer;
  std::string detail;
  {
    // From hub.add on, other threads can change the session, so the peer's data and the log text
    // are copied within the same lock.
    std::lock_guard lock(hub.mu);
    hub.cleanup();
    rcApply(*s, auth.policy, org, req);
    s->unattended = unattended;
    rcSession& made = hub.add(s);
    hub.trail->rcAuditStart(app, made);
    peer.Tech = made.Tech;
    peer.Org = made.TechOrg;
    peer.Ticket = f.ticket;
    peer.Reason = made.Reason;
    peer.ViewOnly = made.ViewOnly;
    peer.Record = made.Record;
    peer.KeepDays = made.RetentionDays;
    detail =
        fmt::format("{} direkt ({}) – {}{} – Grund: {}", made.Computer, host,
                    made.ViewOnly ? "nur ansehen" : "ansehen und steuern",
                    unattended ? ", unbeaufsichtigt" : "", made.Reason.empty() ? "–" : made.Reason);
  }
  const AuditCaller who = callerOf(p);
  audit(secLog(app), &r, &who, "rc.start", detail, true);
  // The handler returns while the task still runs, so everything but the app is captured by value.
  app.attached().find<rcDirectTasks>()->start(
      [&app, s, address, password, device, host, peer](std::stop_token stop) {
        rcDirectRun(app, s, address, password, device, host, peer, std::move(stop));
      });
  writeJSON(w,
            Json{{"sid", s->ID}, {"computer", s->Computer}, {"user", s->User}, {"direct", true}});
}

// ---- the customer's set-up ----

void hRcDirectConfig(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  // Without "org" the first visible customer in the store's order is chosen. An id that is unknown
  // or hidden chooses none, and the answer then holds just the list.
  const std::string want = r.query("org");
  Json out = app.store().Read([&](const Tx& tx) {
    Json orgs = Json::array();
    const Obj* chosen = nullptr;
    for (const Obj* o : tx.Live("Organisation")) {
      if (!p.SeesOrg(o->ID) || o->B("isProvider")) continue;
      orgs.push_back(Json{{"id", o->ID}, {"name", o->S("displayName")}});
      if (!chosen && (want.empty() || want == o->ID)) chosen = o;
    }
    sortByName(orgs);
    Json j{{"orgs", std::move(orgs)}};
    if (chosen) {
      const std::string pw = secretOf(tx, chosen->ID);
      const std::string port = chosen->S("rcPort");
      j["org"] = chosen->ID;
      j["orgName"] = chosen->S("displayName");
      j["allow"] = chosen->S("rcAllow");
      // The console speaks of consent and the store of its opposite; hRcDirectConfigSave turns it
      // back.
      j["consent"] = !chosen->B("rcUnattended");
      j["port"] = port.empty() ? "5900" : port;
      j["server"] = chosen->S("rcServer");
      j["hasPassword"] = !pw.empty();
      // Other callers learn from "hasPassword" only that one exists.
      if (p.Profiles.count("admin")) j["password"] = pw;
    }
    return j;
  });
  writeJSON(w, out);
}

// Checks the whole input before it writes: network, server address, the caller's view of the
// customer, and the customer's approval when consent is switched off. A refused request changes
// nothing.
void hRcDirectConfigSave(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  if (!hasProfile(p, {"advop"})) throw ApiError(403, std::string(kForbidden));
  const Json body = bodyRecord(r);
  std::string org, allow, server;
  bool consent = false, rotate = false;
  needKind(readMember(body, "org", org));
  needKind(readMember(body, "allow", allow));
  needKind(readMember(body, "server", server));
  needKind(readMember(body, "consent", consent));
  needKind(readMember(body, "rotate", rotate));
  const int64_t port = intMember(body, "port");
  try {
    // Called only for its check: it throws on a malformed network, and the trimmed text itself is
    // stored.
    parseCIDRs(allow);
  } catch (const Error& e) {
    throw ApiError(400, e.what());
  }
  const std::string allowTrim(trimSpace(allow));
  if (allowTrim.empty()) {
    throw ApiError(400,
                   "Bitte das Netz des Dienstleister-VPN angeben (z. B. 10.8.0.0/24) – nur von "
                   "dort sind Verbindungen erlaubt.");
  }
  server = std::string(trimSpace(server));
  while (!server.empty() && server.back() == '/') server.pop_back();
  if (!server.empty()) {
    try {
      checkDeviceServerURL(server);
    } catch (const Error& e) {
      throw ApiError(400, e.what());
    }
  }
  // Whether a customer exists is told only to those who see it, before its policy is read.
  const bool visible = p.SeesOrg(org) && !org.empty() &&
                       app.store().Read([&](const Tx& tx) { return isOrg(tx.Get(org)); });
  if (!visible) throw ApiError(404, std::string(kNoCustomer));
  // Needed only for switching consent off; a customer who keeps it on needs no valid approval
  // here.
  if (!consent) {
    const bool valid = app.store().Read(
        [&](const Tx& tx) { return orgRCPolicy(tx, org).unattendedValid(Time::now()); });
    if (!valid) {
      throw ApiError(400,
                     "Ohne Annahme durch den Benutzer (unbeaufsichtigt) nur mit gültiger Freigabe "
                     "des Kunden – zuerst in der Fernwartungsrichtlinie hinterlegen (BSI "
                     "OPS.1.2.5.A2)");
    }
  }
  bool saved = false;
  try {
    app.store().Write([&](Tx& tx) {
      // Tested again inside the write, because the customer may have been deleted since the check
      // above. `saved` then stays false and the answer is 404.
      if (!isOrg(tx.Get(org))) return;
      Obj* o = tx.Mut(org);
      o->P["rcAllow"] = allowTrim;
      o->P["rcUnattended"] = !consent;
      o->P["rcPort"] = std::to_string(validPort(port));
      o->P["rcServer"] = server;
      // A plain save keeps the password, since devices already set up still use it. A new one is
      // made on request or when none exists, and reaches the devices with the next script.
      if (rotate || secretOf(tx, org).empty()) {
        tx.Secrets()[std::string(kVncPrefix) + org] = vncPassword();
      }
      addHist(tx, *o, Actor{p.UserID, p.Name},
              std::string("Direkte Fernwartung eingerichtet") +
                  (rotate ? " (Kennwort neu erzeugt)" : ""),
              {});
      saved = true;
    });
  } catch (const std::exception&) {
    // The error may come after the callback has set the flag, so it is taken back here.
    saved = false;
  }
  if (!saved) throw ApiError(404, std::string(kNoCustomer));
  const AuditCaller who = callerOf(p);
  audit(secLog(app), &r, &who, "rc.policy",
        fmt::format("Direkte Fernwartung eingerichtet: Netz {}, Annahme durch Benutzer: {}{}",
                    allow, consent ? "true" : "false", rotate ? ", Kennwort neu" : ""),
        true);
  writeJSON(w, Json{{"ok", true}});
}

// ---- the Intune scripts ----

std::string psQuote(std::string_view s) {
  // Inside single quotes PowerShell expands nothing, and a quote is written twice: "O'Neil"
  // becomes 'O''Neil'.
  return "'" + replaceAll(s, "'", "''") + "'";
}

// Texts pass through psQuote, but the port goes in as it is, so the caller must have reduced it to
// digits first.
std::string rcWindowsScript(const rcScriptCfg& c) {
  // The order of the script's steps matters: the download goes to a side file, its hash is
  // compared, the running copy is stopped, and only then is the file moved into place. Windows
  // does not let a running program be overwritten.
  const std::string lines[] = {
      "# Direkte Fernwartung (VPN/LAN) – Windows-Host",
      "# Kunde: " + oneLine(c.customer) + " · erstellt " + c.date,
      "# Intune: Geräte › Skripts und Korrekturen › Plattformskripts › Hinzufügen › Windows 10 und "
      "höher",
      "#   „Dieses Skript mit den Anmeldeinformationen des angemeldeten Benutzers ausführen“ = "
      "Nein (läuft als SYSTEM)",
      "#   „Skript in 64-Bit-PowerShell-Host ausführen“ = Ja · Zuweisung: Gerätegruppe des Kunden",
      "# Wirkung: lädt Pelkar.exe, richtet die Fernwartung in der Sitzung des angemeldeten "
      "Benutzers ein",
      "# (geplante Aufgabe bei Anmeldung), Firewall nur für das Netz des Dienstleisters.",
      "$ErrorActionPreference = 'Stop'",
      "$Server = " + psQuote(c.server) +
          "   # aus dem Kundennetz/VPN erreichbare Adresse des "
          "Pelkar-Servers",
      "$Port = " + c.port,
      "$Allow = " + psQuote(c.allow) +
          "   # nur von hier sind Verbindungen erlaubt (VPN des Dienstleisters)",
      std::string("$Consent = ") + (c.consent ? "1" : "0") +
          "   # 1 = Benutzer muss jede Verbindung bestätigen",
      "$Pw = " + psQuote(c.password),
      // The program runs at every logon: only the bytes this server hands out are installed.
      "$Sha256 = " + psQuote(c.exeSHA256),
      "$Dir = Join-Path $env:ProgramData 'Pelkar\\Fernwartung'",
      "New-Item -ItemType Directory -Force -Path $Dir | Out-Null",
      "$Exe = Join-Path $Dir 'Pelkar-Fernwartung.exe'",
      "$Cfg = Join-Path $Dir 'host.cfg'",
      "$Tmp = Join-Path $Dir 'Pelkar-Fernwartung.download'",
      "[Net.ServicePointManager]::SecurityProtocol = [Net.ServicePointManager]::SecurityProtocol "
      "-bor [Net.SecurityProtocolType]::Tls12",
      "Invoke-WebRequest -UseBasicParsing -Uri ($Server + '/download/rfbhost') -OutFile $Tmp",
      "if ((Get-FileHash -Algorithm SHA256 -Path $Tmp).Hash -ne $Sha256) {",
      "  Remove-Item -Force -Path $Tmp -ErrorAction SilentlyContinue",
      "  throw 'Prüfsumme des Programms stimmt nicht – Einrichtung abgebrochen'",
      "}",
      "Stop-ScheduledTask -TaskName 'Pelkar Fernwartung' -ErrorAction SilentlyContinue",
      "Get-Process -Name 'Pelkar-Fernwartung' -ErrorAction SilentlyContinue | Stop-Process -Force "
      "-ErrorAction SilentlyContinue",
      "Move-Item -Force -Path $Tmp -Destination $Exe",
      "Set-Content -Path $Cfg -Encoding Ascii -Value @(\"port=$Port\", \"allow=$Allow\", "
      "\"consent=$Consent\", \"password=$Pw\")",
      "# Rechte: nur SYSTEM/Administratoren schreiben; Benutzer dürfen lesen und ausführen",
      "icacls $Dir /inheritance:r /grant:r '*S-1-5-18:(OI)(CI)F' '*S-1-5-32-544:(OI)(CI)F' "
      "'*S-1-5-32-545:(OI)(CI)RX' | Out-Null",
      "Get-NetFirewallRule -DisplayName 'Pelkar Fernwartung' -ErrorAction SilentlyContinue | "
      "Remove-NetFirewallRule",
      "$Remote = @($Allow -split '[,; ]' | Where-Object { $_ -ne '' })",
      "New-NetFirewallRule -DisplayName 'Pelkar Fernwartung' -Direction Inbound -Protocol TCP "
      "-LocalPort $Port -RemoteAddress $Remote -Program $Exe -Action Allow -Profile Any | Out-Null",
      "$Action = New-ScheduledTaskAction -Execute $Exe -Argument ('fernwartung-host --config \"' + "
      "$Cfg + '\"')",
      "$Trigger = New-ScheduledTaskTrigger -AtLogOn",
      "$Principal = New-ScheduledTaskPrincipal -GroupId 'S-1-5-32-545' -RunLevel Limited",
      "$Settings = New-ScheduledTaskSettingsSet -AllowStartIfOnBatteries "
      "-DontStopIfGoingOnBatteries -ExecutionTimeLimit ([TimeSpan]::Zero) -RestartCount 99 "
      "-RestartInterval (New-TimeSpan -Minutes 1) -MultipleInstances IgnoreNew",
      "Register-ScheduledTask -TaskName 'Pelkar Fernwartung' -Action $Action -Trigger $Trigger "
      "-Principal $Principal -Settings $Settings -Force | Out-Null",
      "Start-ScheduledTask -TaskName 'Pelkar Fernwartung' -ErrorAction SilentlyContinue",
      "Write-Output \"Direkte Fernwartung eingerichtet (Port $Port, erlaubt: $Allow).\"",
  };
  // The UTF-8 byte order mark: without it Windows PowerShell reads the file in the system's code
  // page and garbles the umlauts.
  std::string out = "\xEF\xBB\xBF";
  for (const std::string& l : lines) out += l + "\r\n";
  return out;
}

// Switches on the screen sharing built into macOS instead of installing a program, so port,
// consent, server address and hash are not used.
std::string rcMacScript(const rcScriptCfg& c) {
  const std::string lines[] = {
      "#!/bin/bash",
      "# Direkte Fernwartung (VPN/LAN) – macOS-Bildschirmfreigabe mit VNC-Kennwort",
      "# Kunde: " + oneLine(c.customer) + " · erstellt " + c.date,
      "# Intune: Geräte › macOS › Shellskripts › Hinzufügen · „Skript als angemeldeter Benutzer "
      "ausführen“ = Nein",
      "#   Skriptfrequenz: nicht konfiguriert · Zuweisung: Gerätegruppe des Kunden",
      "# Hinweis: Seit macOS 12.1 lässt sich die volle Steuerung per kickstart nur auf "
      "MDM-verwalteten",
      "# Geräten aktivieren (Intune = MDM). Die Bildschirmfreigabe ist per VNC-Kennwort "
      "geschützt; Verbindungen",
      "# sollen ausschließlich über das VPN des Dienstleisters erfolgen.",
      "set -e",
      "PW=" + shellQuote(c.password),
      "ALLOW=" + shellQuote(c.allow),
      "KICKSTART=/System/Library/CoreServices/RemoteManagement/ARDAgent.app/Contents/Resources/"
      "kickstart",
      "\"$KICKSTART\" -configure -clientopts -setvnclegacy -vnclegacy yes -setvncpw -vncpw \"$PW\"",
      "\"$KICKSTART\" -activate -configure -access -on -privs -all -allowAccessFor -allUsers "
      "-restart -agent -menu",
      "# Bildschirmfreigabe-Dienst laden (VNC, TCP 5900)",
      "launchctl enable system/com.apple.screensharing 2>/dev/null || true",
      "launchctl bootstrap system /System/Library/LaunchDaemons/com.apple.screensharing.plist "
      "2>/dev/null || true",
      "echo \"Bildschirmfreigabe mit VNC-Kennwort aktiv. Erlaubt nur über: $ALLOW\"",
  };
  // No byte order mark and bare line feeds here: either a mark before "#!" or a carriage return
  // after the interpreter's path would keep the script from starting.
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// Gathers the stored set-up, fills the gaps and sends the finished script as a download. A first
// download for a customer without a password also creates and stores one.
void hRcDirectScript(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  if (!hasProfile(p, {"advop"})) {
    jsonErr(w, 403, kForbidden);
    return;
  }
  const std::string org = r.query("org");
  const std::string platform = r.pathValue("platform");
  rcScriptCfg c;
  bool found = false;
  app.store().Read([&](const Tx& tx) {
    const Obj* o = org.empty() ? nullptr : tx.Get(org);
    // Unknown, deleted, hidden and nameless customers all leave `found` false and get the same
    // 404.
    if (!isOrg(o) || !p.SeesOrg(org) || o->S("displayName").empty()) return;
    found = true;
    c.customer = o->S("displayName");
    c.allow = o->S("rcAllow");
    c.consent = !o->B("rcUnattended");
    if (!o->S("rcPort").empty()) c.port = o->S("rcPort");
    c.server = o->S("rcServer");
  });
  if (!found) return jsonErr(w, 404, kNoCustomer);
  if (trimSpace(c.allow).empty()) {
    return jsonErr(w, 400,
                   "Zuerst das Freigabenetz (VPN des Dienstleisters) für diesen Kunden speichern");
  }
  if (c.server.empty()) c.server = requestServerURL(r);
  // A stored port is our own decimal text; anything else would be code in the script.
  c.port = std::to_string(validPort(hostAtoi(c.port).value_or(0)));
  // Only the Windows script downloads from this server, so only it needs a reachable address and
  // the program's hash.
  if (platform == "windows") {
    try {
      checkDeviceServerURL(c.server);
    } catch (const Error& e) {
      return jsonErr(w, 400, e.what());
    }
    try {
      // Binds the script to the program as it is now. After the program changes, an older script
      // stops at its hash check and has to be downloaded again.
      c.exeSHA256 = sha256Hex(rfbHostProgram());
    } catch (const Error&) {
      return httpError(w, kNoHostProgram, 404);
    }
  } else if (platform != "macos") {
    return jsonErr(w, 404, "Plattform unbekannt");
  }
  // Comes after the refusals above, so that a refused request does not create a password.
  c.password = orgVNCPassword(app, org, true);
  c.date = localDateDE(Time::now());
  const std::string text = platform == "windows" ? rcWindowsScript(c) : rcMacScript(c);
  // The customer's name passes through safeFile because it ends up in a file name and in a quoted
  // header value.
  const std::string name = (platform == "windows" ? "Fernwartung-Windows-" : "Fernwartung-macOS-") +
                           safeFile(c.customer) + (platform == "windows" ? ".ps1" : ".sh");
  try {
    app.store().Write([&](Tx& tx) {
      if (Obj* o = tx.Mut(org)) {
        addHist(tx, *o, Actor{p.UserID, p.Name},
                "Intune-Skript für die direkte Fernwartung (" + platform + ") heruntergeladen", {});
      }
    });
  } catch (const std::exception&) {
    // The entry records the download; the script is sent all the same.
  }
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("Content-Disposition", "attachment; filename=\"" + name + "\"");
  w.write(text);
}

}  // namespace pelkar
