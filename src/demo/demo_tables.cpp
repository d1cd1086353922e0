/*
 * Holds the demo's fixed rows as compile-time arrays and hands them out as read-only spans. The
 * small lists (profiles, drives, services, frameworks, networks) stand before the rows that use
 * them, because a row stores only a span onto its list and never a copy. A row points to its
 * customer by address and names a computer by suffix, so media, events and scans find their
 * computer by customer and suffix together. Everything has static storage and is never written, so
 * the spans stay valid for the whole run and can be read from several threads without a lock.
 */
#include "demo/demo_tables.h"

#include <array>

namespace pelkar::demo {
namespace {

// The rows keep one record per line group, as the tables read.
// clang-format off
constexpr std::array<std::string_view, 1> kRoleAdmin{"role.admin"};
constexpr std::array<std::string_view, 1> kRoleAdvop{"role.advop"};
// A user with several profiles gets one list that holds them all, since a user row has room for a
// single span.
constexpr std::array<std::string_view, 2> kRoleSupport{"role.incident", "role.activity"};
constexpr std::array<std::string_view, 2> kRolePlanner{"role.change", "role.author"};
constexpr std::array<std::string_view, 1> kRoleEnduser{"role.enduser"};

// The provider's own staff have a null customer, so test the pointer before reading through it.
// The manager is a full user id including "u."; it is empty for the provider's staff and for the
// first person of each customer. The count in the type must match the rows: one row too many does
// not compile, but one too few leaves a zeroed last row with a null person.
constexpr std::array<DemoUser, 11> kUsers{{
    {&kProviderPeople[0], nullptr, false, "Systemhaus", "", kRoleAdmin},
    {&kProviderPeople[1], nullptr, false, "Systemhaus – 2nd Level", "", kRoleAdvop},
    {&kProviderPeople[2], nullptr, false, "Systemhaus – 1st Level", "", kRoleSupport},
    {&kProviderPlanner, nullptr, false, "Systemhaus – Projekte", "", kRolePlanner},
    {&kBakeryPeople[0], &kBakery, false, "Geschäftsführung", "", kRoleEnduser},
    {&kBakeryPeople[1], &kBakery, false, "Verkauf", "u.leitung", kRoleEnduser},
    {&kBakeryPeople[2], &kBakery, false, "Verkauf", "u.leitung", kRoleEnduser},
    {&kLawFirmPeople[0], &kLawFirm, true, "Partnerin", "", kRoleEnduser},
    {&kLawFirmPeople[1], &kLawFirm, false, "Sekretariat", "u.partnerin", kRoleEnduser},
    {&kPracticePeople[0], &kPractice, true, "Praxisinhaber", "", kRoleEnduser},
    {&kPracticePeople[1], &kPractice, false, "Empfang", "u.inhaber", kRoleEnduser},
}};

// Caption with the build in brackets. The server and both client systems below carry the same
// build, 26100, so only the caption tells them apart.
constexpr std::string_view kServer2025 = "Microsoft Windows Server 2025 Standard (10.0.26100)";
constexpr std::string_view kWin11Pro = "Microsoft Windows 11 Pro (10.0.26100)";
constexpr std::string_view kWin11Business = "Microsoft Windows 11 Business (10.0.26100)";

// The numbers are used space, not free space: 93 on C: leaves 7 percent and is the highest value
// of these tables.
constexpr std::array<Drive, 2> kDisksBakerySrv{{{"C:", 93}, {"D:", 41}}};
constexpr std::array<Drive, 1> kDisksTill{{{"C:", 55}}};
constexpr std::array<Drive, 1> kDisksOffice{{{"C:", 41}}};
// The second drive is E: and not D:, so the letter has to come from the row and cannot be counted
// up from C:.
constexpr std::array<Drive, 2> kDisksLawSrv{{{"C:", 64}, {"E:", 58}}};
constexpr std::array<Drive, 1> kDisksNb1{{{"C:", 70}}};
constexpr std::array<Drive, 1> kDisksNb2{{{"C:", 46}}};
constexpr std::array<Drive, 1> kDisksReception{{{"C:", 38}}};
constexpr std::array<Drive, 1> kDisksPracticeSrv{{{"C:", 71}}};
constexpr std::array<Drive, 1> kDisksNew{{{"C:", 22}}};

// Shared by the servers of the bakery and the practice; a change here shows on both.
constexpr std::array<WatchedService, 1> kSpoolerRunning{
    {{"Spooler", "Druckwarteschlange", "Running"}}};
// The stopped spooler is the one watched service in these tables that is not running. The database
// service is a named instance, so the instance name stands in both the service name and the
// display name and has to be changed in both.
constexpr std::array<WatchedService, 2> kLawSrvServices{
    {{"Spooler", "Druckwarteschlange", "Stopped"},
     {"MSSQL$KANZLEI", "SQL Server (KANZLEI)", "Running"}}};

// A suffix is unique only within its customer: "-SRV" exists at the law firm and at the practice.
// The user is empty for the servers and for the computer still pending, and an empty service list
// means that nothing is watched there. Values are assigned by position, so swapping cpu with mem,
// or the closing offline and pending flags, still compiles.
constexpr std::array<DemoComp, 9> kComps{{
    {&kBakery, "-SRV01", kServer2025, "", "PowerEdge T160", "8XK2LM3", 22, 61, 8, kDisksBakerySrv,
     kSpoolerRunning, false, false},
    {&kBakery, "-KASSE1", kWin11Pro, "u.kasse", "ThinkCentre M70q", "MJ0F4K2A", 12, 48, 6,
     kDisksTill, {}, false, false},
    {&kBakery, "-BUERO", kWin11Pro, "u.leitung", "EliteBook 840 G10", "5CG3291XYZ", 35, 72, 15,
     kDisksOffice, {}, false, false},
    {&kLawFirm, "-SRV", kServer2025, "", "ProLiant ML30 Gen11", "CZJ3150K7Q", 31, 78, 10,
     kDisksLawSrv, kLawSrvServices, false, false},
    {&kLawFirm, "-NB-01", kWin11Business, "u.partnerin", "Latitude 7450", "4QK8Z74", 9, 57, 5,
     kDisksNb1, {}, false, false},
    {&kLawFirm, "-NB-02", kWin11Business, "u.sekretariat", "Latitude 5440", "9HW2Z74", 89, 91, 3,
     kDisksNb2, {}, false, false},
    {&kPractice, "-EMPF", kWin11Pro, "u.empfang", "OptiPlex 7010", "7TR2K93", 14, 52, 7,
     kDisksReception, {}, true, false},
    {&kPractice, "-SRV", "Microsoft Windows Server 2022 Standard (10.0.20348)", "",
     "PowerEdge T150", "2ZX9LM1", 18, 66, 6, kDisksPracticeSrv, kSpoolerRunning, false, false},
    {&kPractice, "-NB-NEU", kWin11Pro, "", "ThinkPad T14 Gen 5", "PF4X9K2L", 5, 40, 3, kDisksNew,
     {}, false, true},
}};

// One list serves servers and clients alike. Name and version share a string, with the version
// after the last space, as in "7-Zip 24.08"; names contain spaces and digits of their own, so the
// first space is no separator.
constexpr std::array<std::string_view, 9> kSoftware{
    "7-Zip 24.08",
    "Adobe Acrobat Reader (64-bit) 24.004.20220",
    "Google Chrome 129.0.6668.90",
    "Microsoft 365 Apps for business – de-de 16.0.18025.20160",
    "Microsoft Edge 129.0.2792.89",
    "Microsoft OneDrive 24.186.0915.0003",
    "Microsoft Teams 24215.1007.3082.1590",
    "NetBird 0.29.4",
    "Hornetsecurity 365 Total Backup Agent 3.2",
};

// Each suffix names a row of kComps for the same customer. The vendor and product ids are
// hexadecimal text, which keeps leading zeros such as in "0951". The serial number is repeated
// after the last backslash of the instance path, so both have to be changed together.
constexpr std::array<DemoMedia, 4> kMedia{{
    {&kLawFirm, "-NB-01", "SanDisk Ultra USB 3.0", "SanDisk", "Ultra USB 3.0 Device",
     "4C530001221205117433", "0781", "5581", "USBSTOR\\DiskSanDisk_Ultra_USB_3.0____",
     "USBSTOR\\DiskSanDisk_Ultra_USB_3.0\\4C530001221205117433", 64, false},
    {&kLawFirm, "-NB-02", "Kingston DataTraveler 3.0", "Kingston", "DataTraveler 3.0 Device",
     "E0D55EA573EBF2612799", "0951", "1666", "USBSTOR\\DiskKingstonDataTraveler_3.0",
     "USBSTOR\\DiskKingston\\E0D55EA573EBF2612799", 32, false},
    {&kPractice, "-EMPF", "Seagate Expansion HDD", "Seagate", "Expansion Desk SCSI Disk Device",
     "NA8M9T2K", "0BC2", "3312", "USBSTOR\\DiskSeagate_Expansion_Desk",
     "USBSTOR\\DiskSeagate\\NA8M9T2K", 2000, false},
    {&kBakery, "-BUERO", "Verbatim STORE N GO", "Verbatim", "STORE N GO USB Device", "0701234567AB",
     "18A5", "0302", "USBSTOR\\DiskVerbatim_STORE_N_GO", "USBSTOR\\DiskVerbatim\\0701234567AB", 16,
     true},
}};

// The age is given in hours before now instead of as a date, so the events stay recent whenever
// the demo is filled. Event id and record number are neighbouring ints, and the compiler does not
// notice when they are swapped.
constexpr std::array<DemoEvent, 3> kEvents{{
    {&kLawFirm, "-SRV", 4625, 88231, "Security", 3},
    {&kPractice, "-SRV", 4740, 55012, "Security", 9},
    {&kBakery, "-SRV01", 7045, 4120, "System", 20},
}};

// Frameworks of the findings.
constexpr std::array<std::string_view, 3> kFwH1Law{"ISO 27001:A.8.24", "CIS 3.11", "BSI SYS.2.1"};
constexpr std::array<std::string_view, 2> kFwN3Law{"CIS 8.1", "BSI NET.1.1"};
constexpr std::array<std::string_view, 2> kFwN7Law{"CIS 18.3", "NIS2 Art.21"};
constexpr std::array<std::string_view, 2> kFwM4Law{"CIS 10.5", "ISO 27001:A.8.7"};
constexpr std::array<std::string_view, 2> kFwU2Law{"CIS 5.2", "BSI ORP.4"};
constexpr std::array<std::string_view, 2> kFwP3Law{"CIS 4.6", "VdS 10000"};
constexpr std::array<std::string_view, 2> kFwA1Law{"ISO 27001:A.8.15", "NIST DE.AE"};
// The lists named after a control instead of a finding can serve several scans: this one belongs
// to L2 of the law firm and of the bakery, so an edit changes both.
constexpr std::array<std::string_view, 1> kFwCis88{"CIS 8.8"};
constexpr std::array<std::string_view, 1> kFwCis310{"CIS 3.10"};
constexpr std::array<std::string_view, 2> kFwN9Law{"CIS 4.4", "ISO 27001:A.8.20"};
constexpr std::array<std::string_view, 1> kFwIso824{"ISO 27001:A.8.24"};
constexpr std::array<std::string_view, 1> kFwCis81{"CIS 8.1"};
constexpr std::array<std::string_view, 1> kFwCis105{"CIS 10.5"};
constexpr std::array<std::string_view, 1> kFwCis52{"CIS 5.2"};
constexpr std::array<std::string_view, 1> kFwCis46{"CIS 4.6"};
constexpr std::array<std::string_view, 1> kFwIso815{"ISO 27001:A.8.15"};
constexpr std::array<std::string_view, 2> kFwH1Practice{"ISO 27001:A.8.24", "DSGVO Art.32"};
constexpr std::array<std::string_view, 1> kFwCis183{"CIS 18.3"};

// Six checks pass, two warn and two fail. In all three scans the severity is empty exactly when
// the status is "pass", and a row that changes its status has to keep to that.
constexpr std::array<DemoFinding, 10> kScanLaw{{
    {"H1", "BitLocker-Laufwerksverschlüsselung aktiv", "pass", "Härtung", "", kFwH1Law},
    {"N3", "LLMNR deaktiviert", "fail", "Netzwerk", "hoch", kFwN3Law},
    {"N7", "SMBv1 deaktiviert", "pass", "Netzwerk", "", kFwN7Law},
    {"M4", "Defender: ASR-Regeln aktiv", "warn", "Malwareschutz", "mittel", kFwM4Law},
    {"U2", "Lokales Admin-Kennwort rotiert (LAPS)", "pass", "Konten", "", kFwU2Law},
    {"P3", "RDP nur mit NLA", "fail", "Zugriff", "hoch", kFwP3Law},
    {"A1", "Überwachung: Anmeldeereignisse", "pass", "Audit", "", kFwA1Law},
    {"L2", "PowerShell-Skriptblock-Protokollierung", "warn", "Protokollierung", "mittel", kFwCis88},
    {"H5", "Secure Boot aktiv", "pass", "Härtung", "", kFwCis310},
    {"N9", "Firewall: eingehend Standard blockieren", "pass", "Netzwerk", "", kFwN9Law},
}};
// The nearly clean result: six passes and a single warning of low severity. The same check can
// carry another title than in the law firm's scan (U2, L2), so compare findings by id and not by
// title.
constexpr std::array<DemoFinding, 7> kScanBakery{{
    {"H1", "BitLocker aktiv", "pass", "Härtung", "", kFwIso824},
    {"N3", "LLMNR deaktiviert", "pass", "Netzwerk", "", kFwCis81},
    {"M4", "Defender: ASR-Regeln aktiv", "pass", "Malwareschutz", "", kFwCis105},
    {"U2", "LAPS aktiv", "pass", "Konten", "", kFwCis52},
    {"P3", "RDP nur mit NLA", "pass", "Zugriff", "", kFwCis46},
    {"L2", "Skriptblock-Protokollierung", "pass", "Protokollierung", "", kFwCis88},
    {"A1", "Audit Anmeldeereignisse", "warn", "Audit", "niedrig", kFwIso815},
}};
// The poor result: five failures, two warnings and one pass. U2 and A1 fail with medium severity
// while the other failures are high, so the severity cannot be derived from the status.
constexpr std::array<DemoFinding, 8> kScanPractice{{
    {"H1", "BitLocker aktiv", "fail", "Härtung", "hoch", kFwH1Practice},
    {"N3", "LLMNR deaktiviert", "fail", "Netzwerk", "hoch", kFwCis81},
    {"N7", "SMBv1 deaktiviert", "fail", "Netzwerk", "hoch", kFwCis183},
    {"M4", "Defender: ASR-Regeln aktiv", "warn", "Malwareschutz", "mittel", kFwCis105},
    {"U2", "LAPS aktiv", "fail", "Konten", "mittel", kFwCis52},
    {"P3", "RDP nur mit NLA", "warn", "Zugriff", "mittel", kFwCis46},
    {"H5", "Secure Boot aktiv", "pass", "Härtung", "", kFwCis310},
    {"A1", "Audit Anmeldeereignisse", "fail", "Audit", "mittel", kFwIso815},
}};

// One scanned computer per customer. For the practice it is the reception computer, which kComps
// marks as offline, and not the server. The scans differ in length (10, 7 and 8 findings), which
// the span hides from the reader.
constexpr std::array<DemoScanRow, 3> kScans{{
    {&kLawFirm, "-SRV", kScanLaw},
    {&kBakery, "-SRV01", kScanBakery},
    {&kPractice, "-EMPF", kScanPractice},
}};

// An empty name without ownName gives the bare family name, and "-Gast" is appended to it. The
// clients add up to the count in the access point's row, here 6 + 2 = 8; that sum is kept by hand.
constexpr std::array<Ssid, 2> kSsidBakery{{{"", false, 6}, {"-Gast", false, 2}}};
constexpr std::array<Ssid, 2> kSsidLawEG{{{"-Intern", false, 12}, {"-Gast", false, 2}}};
constexpr std::array<Ssid, 1> kSsidLawOG{{{"-Intern", false, 9}}};
// With ownName set the name is used as it stands. Its 0 clients fit the access point, which is
// offline.
constexpr std::array<Ssid, 1> kSsidPractice{{{"Praxis-WLAN", true, 0}}};

// Every value is positional, so a forgotten one shifts all that follow. Devices without the
// firewall flag carry zeros and an empty wan text in the firewall fields. licMonths is signed, as
// the practice's firewall has -1, so tell firewalls apart by the flag and not by that number.
// Active VPN connections never exceed the tunnels (1 of 2, 3 of 4, 1 of 1). Devices of the same
// model agree on firmwareCurrent: the newer version is current, the older one is not.
constexpr std::array<DemoNetDevice, 8> kNet{{
    {&kBakery, ".fw", "-FW", "firewall", "Zyxel", "USG FLEX 100H", "Hauptsitz", "192.168.10.1",
     "5C:E2:8C:11:22:01", "S192L31000123", "1.32(ABVY.0)", true, true, true, true, 47, 2, 1,
     "Online (VDSL 250/40)", 240, 7, 0, {}},
    {&kBakery, ".ap1", "-AP-Laden", "accesspoint", "TP-Link", "EAP653", "Verkauf", "192.168.10.21",
     "AC:84:C6:00:11:21", "", "1.0.11", true, true, false, false, 0, 0, 0, "", 0, 0, 8,
     kSsidBakery},
    {&kBakery, ".sw", "-SW01", "switch", "TP-Link", "TL-SG2210P", "Serverraum", "192.168.10.2", "",
     "", "1.0.5", true, true, false, false, 0, 0, 0, "", 0, 0, 11, {}},
    {&kLawFirm, ".fw", "-FW", "firewall", "Zyxel", "USG FLEX 200H", "Hauptsitz", "192.168.11.1",
     "5C:E2:8C:33:44:01", "S202L42000456", "1.32(ABZC.0)", true, true, true, true, 118, 4, 3,
     "Online (Glasfaser 500/250)", 480, 2, 0, {}},
    {&kLawFirm, ".ap1", "-AP-EG", "accesspoint", "TP-Link", "EAP670", "Erdgeschoss",
     "192.168.11.21", "AC:84:C6:00:33:21", "", "1.1.0", true, true, false, false, 0, 0, 0, "", 0,
     0, 14, kSsidLawEG},
    {&kLawFirm, ".ap2", "-AP-OG", "accesspoint", "TP-Link", "EAP670", "Obergeschoss",
     "192.168.11.22", "AC:84:C6:00:33:22", "", "1.0.9", false, true, false, false, 0, 0, 0, "", 0,
     0, 9, kSsidLawOG},
    {&kPractice, ".fw", "-FW", "firewall", "Zyxel", "USG FLEX 100H", "Praxis", "192.168.12.1",
     "5C:E2:8C:55:66:01", "S192L31000789", "1.31(ABVY.0)", false, true, true, false, 0, 1, 1,
     "Online (Kabel 100/20)", 95, -1, 0, {}},
    {&kPractice, ".ap1", "-AP-Empfang", "accesspoint", "TP-Link", "EAP615-Wall", "Empfang",
     "192.168.12.21", "AC:84:C6:00:55:21", "", "1.0.7", true, false, false, false, 0, 0, 0, "", 0,
     0, 0, kSsidPractice},
}};

// clang-format on

}  // namespace

// The span takes its length from the array, so a new row needs a higher count in the array's type
// and no change here.
std::span<const DemoUser> users() {
  return kUsers;
}
std::span<const DemoComp> comps() {
  return kComps;
}
std::span<const std::string_view> software() {
  return kSoftware;
}
std::span<const DemoMedia> media() {
  return kMedia;
}
std::span<const DemoEvent> events() {
  return kEvents;
}
std::span<const DemoScanRow> scans() {
  return kScans;
}
std::span<const DemoNetDevice> netDevices() {
  return kNet;
}

}  // namespace pelkar::demo
