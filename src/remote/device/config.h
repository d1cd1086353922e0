#pragma once
// The device service's run options and its enrolment record "agent.json": where the folder
// lies, how the record is read and written, the device's identity, and the enrolment at the
// gateway that makes the record. The device key is stored only protected with the machine's
// key (platform/keyprotect.h), so a copied record does not work on another computer.
//
// Threads: enrolment runs before the agent link starts. Afterwards the link reads the record
// and the update timer may rewrite its update key; they never write the same field.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "remote/device/file_log.h"

namespace pelkar {

// The enrolment record as "agent.json" holds it.
struct agentCfg {
  std::string Server;     // "server", without trailing "/"
  std::string DeviceID;   // "deviceId"
  std::string Customer;   // "customer", left out when empty
  std::string Key;        // "key": the protected 64-byte private key, standard base64
  std::string UpdateKey;  // "updateKey", left out when empty: the trusted update key
  std::string Pin;        // "pin", left out when empty: exactly as given at enrolment

  // The 64-byte private key (seed, then public key). Throws Error "Gerätschlüssel nicht
  // lesbar (anderer Computer?) – bitte neu installieren" for anything else.
  std::string priv() const;
};

// The file's text: one blank of indent per level, empty optional keys left out.
std::string agentCfgJson(const agentCfg& c);
// Reads the file's text. Throws Error for text that is no JSON object, a known key of another
// kind, or a record without server, device id or key; nothing is half-read.
agentCfg agentCfgFrom(std::string_view json);

// The options of one run, from the command line; never stored.
struct agentOpts {
  std::string Dir;
  std::string Server, Token, Pin;
  std::string Hostname, Entra;  // overrides for tests
  bool Demo = false;
  int64_t DemoMon = 1;
  bool AutoAccept = false, AutoDeny = false;  // honoured only in test mode
  bool InProc = false;                        // the session worker runs in this process
  std::string Share = "auto";                 // macOS only; accepted and not used here
  // The update key given out of band (standard base64 of 32 bytes). The gateway's answer
  // never supplies it: a gateway in other hands could otherwise hand out its own key.
  std::string UpdateKey;

  // "agent.json" in Dir; throws Error when it is missing or cannot be read.
  agentCfg load() const;
  // Creates Dir (0700), restricts it (its failure does not matter) and writes "agent.json"
  // (0600) whole or not at all. Throws the file error.
  void save(const agentCfg& c) const;
  // The device name and the Entra device id.
  std::pair<std::string, std::string> identity() const;
};

// $TOLVI_RC_DIR; else /var/lib/tolvi-fernwartung when /var/lib is writable; else
// "tolvi-fernwartung" in the user's configuration folder; else ./tolvi-fernwartung.
std::string agentDefaultDir();
// $USERNAME, else $USER.
std::string currentUserName();
// No source on Linux: always empty.
std::string entraDeviceID();
// Whether TOLVI_RC_TEST is exactly "1".
bool rcTestMode();

// What the gateway's enrolment answer carries; every field empty for a body that does not
// decode (keys matched without regard to case).
struct enrollAnswer {
  std::string DeviceID, Customer, UpdateKey, Error;
};
enrollAnswer enrollAnswerFrom(std::string_view body);

// Enrols the device with opts.Server and opts.Token and saves the record. Throws Error with
// the German reason: the address check's, "Gateway nicht erreichbar: …", "Registrierung
// abgelehnt: …", the key protection's or the file's. `log` gets the note about an update key
// of the gateway that differs from opts.UpdateKey.
agentCfg agentEnroll(const agentOpts& opts, const deviceLog& log = {});

}  // namespace pelkar
