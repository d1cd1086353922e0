#pragma once
// The fixed rows of the demo data: computers, media, events, scans and network devices. The
// names come from m365sim/core/demo_world.h; these tables only add what the demo shows of
// each. Device names are the customer's tag followed by the suffix given here.

#include <span>
#include <string_view>

#include "m365sim/core/demo_world.h"

namespace pelkar::demo {

// One user of the demo: its person (id, names, mailbox), its customer (none: the provider),
// department, manager and permission profiles. The login is the id after "u.".
struct DemoUser {
  const Person* person;
  const Customer* customer;
  bool doctor;  // "Dr." before the name
  std::string_view department, manager;
  std::span<const std::string_view> roles;
};
std::span<const DemoUser> users();

struct Drive {
  std::string_view mount;
  double used;  // percent
};
struct WatchedService {
  std::string_view name, display, status;
};

struct DemoComp {
  const Customer* customer;
  std::string_view suffix;
  std::string_view os;
  std::string_view user;  // the primary user's id, or empty
  std::string_view model, serial;
  double cpu, mem, varr;
  std::span<const Drive> disks;
  std::span<const WatchedService> svc;
  bool offline, pending;
};
std::span<const DemoComp> comps();
// The software every demo computer lists.
std::span<const std::string_view> software();

struct DemoMedia {
  const Customer* customer;
  std::string_view suffix;  // of the computer that saw it
  std::string_view name, vendor, product, serial, vid, pid, hwid, instance;
  int sizeGB;
  bool approved;
};
std::span<const DemoMedia> media();

struct DemoEvent {
  const Customer* customer;
  std::string_view suffix;
  int eventId, record;
  std::string_view channel;
  int hoursAgo;
};
std::span<const DemoEvent> events();

struct DemoFinding {
  std::string_view id, title, status, category, severity;
  std::span<const std::string_view> frameworks;
};
struct DemoScanRow {
  const Customer* customer;
  std::string_view suffix;
  std::span<const DemoFinding> findings;
};
std::span<const DemoScanRow> scans();

struct Ssid {
  std::string_view name;  // after the customer's family name, or the whole name
  bool ownName;           // the name as given, without the family name in front
  double clients;
};
struct DemoNetDevice {
  const Customer* customer;
  std::string_view idSuffix, nameSuffix, kind, vendor, model, site;
  std::string_view ip, mac, serial, firmware;
  bool firmwareCurrent, online;
  // Firewalls only (licMonths 0 for the others).
  bool firewall;
  bool idp;
  double threats, tunnels, vpnActive;
  std::string_view wan;
  double throughput;
  int licMonths;
  double clients;
  std::span<const Ssid> ssids;
};
std::span<const DemoNetDevice> netDevices();

}  // namespace pelkar::demo
