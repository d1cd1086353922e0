#pragma once
// The records the agent and the server exchange on "/agent/enroll" and "/agent/report",
// shared by both sides. Encoding writes the keys in the agent's order and leaves out what the
// protocol omits when empty; decoding matches keys as the server's JSON reader does (exact,
// else without regard to case), ignores unknown keys, takes null as absent, and refuses a
// value of the wrong kind (Error), which the routes answer as an unreadable body.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace pelkar {

struct enrollReq {
  std::string key;
  std::string hostname;
  std::string os;
  std::string machine_id;
  std::string version;
};

struct Disk {
  std::string mount;  // "C:", without the trailing backslash
  uint64_t total = 0;
  uint64_t free = 0;
  double pct = 0;  // percent used
};

struct Service {
  std::string name;
  std::string display;  // left out when empty
  std::string status;
};

// Metric name to value; "disk:" + mount holds the percent FREE.
using SampleValues = std::map<std::string, double, std::less<>>;

struct Sample {
  int64_t t = 0;                  // Unix seconds
  std::optional<SampleValues> v;  // null when the agent sent none
};

struct PrinterInfo {
  std::string name;
  // Each left out when empty or false.
  std::string model, driver, driver_version, port, ip;
  bool shared = false;
  std::string share_name;
  bool isDefault = false;  // "default"
  bool local = false;
};

struct MediaInfo {
  std::string name;
  // Each left out when empty or zero.
  std::string vendor, product, serial, vid, pid, hwid, instance;
  int64_t size_gb = 0;
  std::string label;
};

struct WinEvent {
  int64_t event_id = 0;
  int64_t record = 0;
  // Each left out when empty or zero.
  std::string channel;
  int64_t time = 0;
  std::string message;
  std::string user;
};

struct Inventory {
  std::string cpu_model;
  int64_t cores = 0;
  uint64_t ram_total = 0;
  std::vector<std::string> software;
  uint64_t uptime = 0;
  std::string domain, logged_in, model, make, serial, dns_name;
  // Left out when empty; on decoding, absent stays apart from an empty list.
  std::optional<std::vector<PrinterInfo>> printers;
  std::optional<std::vector<MediaInfo>> media;
  std::optional<std::vector<WinEvent>> events;
};

struct reportReq {
  std::string hostname, os, ip, version;
  double cpu = 0, mem = 0;
  std::vector<Disk> disks;
  std::optional<std::vector<Service>> services;  // absent or null: none sent
  std::optional<Inventory> inventory;            // absent: the round carries none
  std::vector<Sample> buffered;                  // left out when empty
};

// Decoding from a decoded request body; Error for a value of the wrong kind (a text where a
// number belongs, a negative or fractional count) or a body that is no object.
enrollReq decodeEnroll(const Json& body);
reportReq decodeReport(const Json& body);
PrinterInfo decodePrinter(const Json& v);

// ---- the bounds of what a device may have stored ----
// An enrolled device is still outside the house: what it sends is kept on its computer, in
// its inventory and in the history, so every text, list and number has a bound. Host name
// and machine id are counted in bytes, the other texts in characters.
inline constexpr size_t kMaxIdentity = 255;
inline constexpr size_t kMaxText = 400;
inline constexpr size_t kMaxDisks = 256;
inline constexpr size_t kMaxServices = 2000;
inline constexpr size_t kMaxSoftware = 20000;
inline constexpr size_t kMaxPrinters = 1000;
inline constexpr size_t kMaxMedia = 256;
inline constexpr size_t kMaxEvents = 1000;
inline constexpr size_t kMaxBuffered = 2880;  // two days of rounds the server missed

// Throw Error naming the first field outside the bounds: for an enrolment an empty key, a
// blank host name, a host name or machine id beyond kMaxIdentity bytes, a longer "os" or
// "version"; for a report a host name that is blank (but not empty) or too long, any text
// beyond kMaxText, a list beyond its bound, a percentage outside 0 to 100 or a negative
// count. The routes answer both as an unreadable body.
void checkEnroll(const enrollReq& r);
void checkReport(const reportReq& r);

// The request bodies as the agent sends them.
std::string encodeEnroll(const enrollReq& r);
std::string encodeReport(const reportReq& r);
// One sample as the performance history stores it: {"t": …, "v": {…}} (null "v" kept).
Json sampleJson(const Sample& s);

}  // namespace pelkar
