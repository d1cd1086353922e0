#pragma once
// The start-up step: every fixed table of the program (the class registry, catalogues,
// registers, label maps, compiled patterns) is built once by initTables, on the first thread,
// before the dispatcher chooses a role. Afterwards the tables are final and every thread reads
// them without a lock; nothing may change them.
//
// The steps run in a fixed order (a table built from others comes after them), then the
// extension steps that complete some tables. This folder builds its own steps; a subsystem
// above it fills its step by registering a builder before initTables runs (app's main does
// that for everyone).

#include <functional>
#include <memory>
#include <string_view>

#include <re2/re2.h>

namespace pelkar {

// The steps of the start-up, in build order.
enum class TableStep {
  kApiSimulatorWords = 1,  // asStop, asWordRe, asFAQRe
  kServer,                 // heavy, reTenant, settingKeys
  kWeakPasswords,          // weakPasswords
  kBaseline,               // baselineCore/-Ext maps … baselineCatalog, baselineByVariant, …
  kClassRegistry,          // wiCommon, the field lists of all classes, classByName
  kCompliance,             // frameworkName … controlRegistry, dispositions
  kRecoveryAlphabet,       // b32
  kAgentConsoleProcs,      // agent and console procedure records, hostRe
  kMarkdown,               // mdOL, mdUL, mdPara, mdTblHr, sigLine
  kDocGuides,              // docGuides
  kGuideCatalog,           // guideCatalog
  kConsentWindows,         // consent and notice window procedure records
  kKeyProtection,          // data-protection procedure records
  kSkuNames,               // skuNames
  kSimCore,                // simLatest, reFilterEq
  kSimMail,                // simBk, simWellKnown, simCalStore, simTagRe
  kSyncNames,              // reCamel, mfaNames, syncQuiet
  kBackupKinds,            // mbGraphKinds … mbAuditKinds
  kArchivePatterns,        // mbTagRe, mbWsRe, mbNlRe, mbArcSkipFolders
  kBackupCompression,      // mbCompLevels, mbZEnc
  kBackupConfig,           // mbVolatile, mbRestorable, mbURLRe, mbImmutable
  kBackupStdFolders,       // mbStdFolders (empty until E7)
  kChunker,                // mbGear, mbStatKind
  kBackupWorkloads,        // mbWorkloads
  kImmutableCache,         // mbImmut
  kMacProfiles,            // macProfileNames
  kMailPatterns,           // reTicketNo, reTags, reBlock, reStyle, reBlanks, reCasNo
  kTotpEncoding,           // totpEnc
  kDemoPrices,             // demoLicPrice
  kHandbook,               // hbStatusCols, isoEvidence, isoStatusDE
  kOperations,             // maintTplByKey, expKindLabel, freeSKUs, onboarding document checks
  kVariantTitles,          // blVariantTitle
  kAppointmentKinds,       // apptKinds
  kSecurityProof,          // guideWhy, nodeBaselineArea, baselineAreaDocs
  kZipCity,                // zipCity
  kPrivateNets,            // privateNets
  kCp1252,                 // cp1252
  kMsAppNames,             // msAppNames
  kPolicyPatterns,         // reRemovable, reLAPS, reAV, reFirewall, reBitLocker
  kPushTopic,              // pushTopicRE
  kM365ReadOnly,           // m365ROClasses, m365UserLocal, m365Allowed, m365LocalFields
  kRemoteEndpoint,         // remote-control service and session worker tables
  kReports,                // reportList
  kKeysyms,                // keysymByKey, keysymRight
  kWinEvents,              // winEventCatalog, inst
  kSecEventLabels,         // secEventLabels
  kXdr,                    // xdrStatus … evidenceType
  kSharePointRoles,        // spRoleDE
  kPopupHost,              // web-view popup host procedure records, popupClassName
  kPhoneSimExtensions,     // ysExtensions
  // Extension steps, after every table exists.
  kExtBaselineChecks,      // E1: baseline requirements join the compliance catalogue
  kExtCisM365,             // E2: Intune patterns, framework "cism365"
  kExtTom,                 // E3: framework "tom", automatic checks
  kExtArchive,             // E4: archive workloads
  kExtMailbox,             // E5: mailbox workload and handlers
  kExtMigration,           // E6: workload "umzug"
  kExtStdFolders,          // E7: the standard folder names
  kExtIsoTables,           // E8: ISO table kinds of the handbook
  kExtLoggedOnUsers,       // E9: the lister of logged-on users
};

using TableBuilder = std::function<void()>;

// Adds a builder to a step; builders of one step run in the order they were added. Only
// before initTables: afterwards the tables are final, and adding throws Error.
void registerTableBuilder(TableStep step, TableBuilder build);

// Runs every step in order. A builder that throws stops the start-up at once with its
// error, before any later step and before any role runs; main reports it and exits.
// Once it has succeeded, further calls return at once.
void initTables();

// Compiles a fixed pattern of a table (RE2 syntax). An invalid pattern is a programming
// error: it throws Error with the library's message, which stops the start-up.
std::unique_ptr<const re2::RE2> mustCompile(std::string_view pattern);

}  // namespace pelkar
