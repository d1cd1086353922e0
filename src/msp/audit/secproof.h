#pragma once
// The security proof: a PDF that shows a customer and its auditors which Microsoft 365 and
// Intune security settings are active, explains them and ends with the provider's
// confirmation and two signature lines. Three forms: one baseline requirement, a customer's
// whole baseline with its score, or one console area with its administration guides and the
// state per customer.
//
// secProofFacts copies what a proof shows inside its caller's read transaction and opens none;
// secProofPDF lays the proof out from them with no lock held. The static tables are built by
// one start-up step and only read afterwards, without a lock.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/http.h"
#include "base/timeutil.h"

namespace pelkar {

class App;
class Routes;
class Tx;
class pdfDoc;
struct BaselineReq;
struct Obj;
struct blState;
struct Perm;

// The eight areas for which the audit package stores a proof, in their order.
const std::vector<std::string>& secProofNodes();
// Node → the baseline areas whose requirements follow its guides.
const std::map<std::string, std::vector<std::string>, std::less<>>& nodeBaselineArea();
// Baseline area → keys of the audit documents named as its concepts.
const std::map<std::string, std::vector<std::string>, std::less<>>& baselineAreaDocs();
// Guide key → what the guide is about, printed after "Worum geht es? ".
const std::map<std::string, std::string, std::less<>>& guideWhy();
// Start-up step: the four tables above.
void buildSecProofTables();

struct SecProof {
  std::string bytes;
  std::string name;   // without date and extension
  std::string error;  // set alone when the proof cannot be made
};

using OrgVisible = std::function<bool(std::string_view orgID)>;

// A customer's variant states by variant id.
using VariantStates = std::map<std::string, blState, std::less<>>;

// What one proof shows, copied out of the store (secproof.cpp).
struct SecProofFacts;

// A non-empty `reqID` gives the requirement form, else a non-empty `node` the node form,
// else the overall form. `orgID` may be empty; `visible` decides which customers the caller
// may see. Immutable once made, so it may be laid out on any thread.
std::shared_ptr<const SecProofFacts> secProofFacts(const Tx& tx, std::string_view orgID,
                                                   std::string_view node, std::string_view reqID,
                                                   const OrgVisible& visible);
SecProof secProofPDF(const SecProofFacts& facts, std::string_view author);
// The facts in a read transaction of its own, the layout after it: called outside any.
SecProof secProof(App& app, std::string_view orgID, std::string_view node, std::string_view reqID,
                  const OrgVisible& visible, std::string_view author);
// Both steps inside the caller's transaction.
SecProof secProofPDF(const Tx& tx, std::string_view orgID, std::string_view node,
                     std::string_view reqID, const OrgVisible& visible, std::string_view author);

// "m365LastSync" as "02.01.2006 15:04", or "noch kein Abgleich".
std::string lastSync(const Obj& org);
void secHeader(pdfDoc& d, std::string_view title, std::string_view company,
               std::string_view orgName, std::string_view syncText, std::string_view author,
               const Time& now);
// One requirement's table; without `states` (no customer) every status is "–".
void blReqSection(const VariantStates* states, pdfDoc& d, const BaselineReq& req, bool detailed);
void areaConcept(pdfDoc& d, std::string_view area);
void pdfConfirm(pdfDoc& d, std::string_view company, std::string_view orgName,
                std::string_view syncText);

// GET /api/secproof/pdf?org=&node=&req= and GET /api/portal/org/secproof.pdf?node=&req=.
void hSecProofPDF(App& app, ResponseWriter& w, Request& r, const Perm& p);
void hOrgSecProofPDF(App& app, ResponseWriter& w, Request& r, const Perm& p);
void secProofRoutes(Routes& r);

}  // namespace pelkar
