#pragma once
// The workload "config": the configuration of a customer's tenant read from 51 areas of
// Entra ID, Intune, SharePoint and Exchange Online, each item normalised (volatile keys and
// secrets dropped) and stored as a blob of the customer's repository, and one snapshot of
// kind "config" whose tree lists the areas with their objects. Unchanged items deduplicate
// against earlier runs; reading never writes to the tenant.

#include <exception>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/json.h"

namespace pelkar {

class Request;
class ResponseWriter;
class mbJob;
class mbRepo;
class mbService;
struct mbRegistry;
struct mbTenant;

// A sub-resource read for every object of an area.
struct mbSub {
  std::string Field;   // the object key that receives the result; empty with Merge
  std::string URL;     // Graph path with "{id}" for the object's id
  bool Merge = false;  // the answer is the full object and replaces the listed one
  bool Beta = false;
  bool IDs = false;  // keep only id, displayName, userPrincipalName and @odata.type, sorted
};

// One row of the area table.
struct mbArea {
  std::string Key;
  std::string Group;  // "Entra", "Intune", "SharePoint" or "Exchange"
  std::string Title;
  std::string URL;  // Graph path with query; empty for Exchange areas
  bool Beta = false;
  bool Single = false;  // one object (or an object holding a "value" list)
  std::string EXO;      // the cmdlet that reads the area instead of Graph
  std::map<std::string, std::string> EXOPar;
  std::vector<mbSub> Subs;
  std::string Perm;  // the permission named when reading fails for lack of rights
};

// The 51 areas in table order, a fresh copy per call.
std::vector<mbArea> mbConfigAreas();
// The keys dropped from every object at every depth before hashing and storing.
const std::vector<std::string_view>& mbVolatile();

// Objects and lists recursively without volatile keys, OData links, etags and the key
// material of app registrations ("key", "secretText"); other values as they are.
Json mbNormalize(const Json& v);
// The first of "id", "Guid", "Identity", "Name" holding a non-empty text, else "#" + index.
std::string mbObjID(const Json& obj, size_t index);

// The workload; throws on a storing error or when the context ends between areas.
void runConfig(mbJob& job, const CancelCtx& ctx);
// The four "config…" operations of the repository API (api.cpp): the workload's part of it
// (mbBrowseFn); false for any other op.
bool mbApiConfig(mbService& svc, ResponseWriter& w, Request& r, const mbTenant& t, mbRepo& repo,
                 const std::string& op, const Json& body);
// Registers the workload "config" with its snapshots of kind "config".
void mbRegisterConfig(mbRegistry& r);

}  // namespace pelkar
