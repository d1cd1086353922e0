#pragma once
// The object API of the console: the rows of a navigation view, ad-hoc queries, the global
// search, one object for its form, and the generic create and update of objects. Every
// handler decides object by object what the caller may see (Perm::CanRead) and answers the
// projections of server/projections.h.
//
// Changes of User objects pass one guard on every path (update, applied templates): only
// administrators change sign-in fields and roles, or rename an administrator's account,
// and every change of a User is put on the security log.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http/http.h"
#include "model/actors.h"

namespace pelkar {

class App;
class Routes;
class Store;
class Tx;
struct Obj;
struct Perm;
struct Cleaned;
struct Criterion;   // model/criteria.h
struct ListRow;     // server/row_slices.h
struct SliceSeams;  // likewise

// The largest number of rows of a view or a query; the default of a query.
inline constexpr size_t kMaxViewRows = 2000;
inline constexpr size_t kDefaultQueryRows = 500;
// A search stops collecting once it holds more than this many rows.
inline constexpr size_t kMaxSearchRows = 300;

inline constexpr std::string_view kObjectNotFound = "Objekt nicht gefunden";
inline constexpr std::string_view kForbidden = "Keine Berechtigung für diese Aktion";
// What a tenant id must look like before it goes into token and Graph addresses: a GUID or
// a domain. The message is the answer to one that does not.
inline constexpr std::string_view kTenantIdFormat =
    "Die Mandanten-ID ist eine GUID (z. B. 3f1c2a8e-5b7d-4e19-9a61-0c2d4b8e7f10) "
    "oder die Domäne name.onmicrosoft.com";
bool tenantIdValid(std::string_view tenant);

// The account events of one request, recorded only once its transaction has succeeded.
using SecNotes = std::vector<std::pair<std::string, std::string>>;

// Started after a successful update that carried a "tenantId", with the object's id; set by
// the subsystem that synchronises customers (App::attached()). It must return at once and do
// its work on a thread of its own.
struct TenantSyncHook {
  std::function<void(const std::string& objectID)> start;
};

// Whether the free text (lower-cased) occurs in the object's names, its searchable text
// properties or the names of its related people, customer and computer.
bool searchHit(const Tx& tx, const Obj& o, std::string_view lowerText);

// Refuses (Error thrown, status 403 on update) a change of the User `user` that a
// non-administrator may not make: roles, the sign-in fields ("loginEnabled", "userName",
// "email") of an account that holds a role beyond the end user's, or the name of an
// administrator's account. Those fields of customer contacts and end users are the desk's
// to keep. `caller` null is an automatic change.
// Appends "user.change" to `notes` for any change it lets pass.
void guardUserChange(const Tx& tx, const Obj& user, const Cleaned& change, const Perm* caller,
                     SecNotes* notes);

// Fills `o` from the template with that id inside the caller's write transaction. Throws
// "Vorlage passt nicht" and the errors of updating and of the activities. A User object is
// guarded as above (`caller` null: automatic).
void applyTemplate(Tx& tx, const Obj& o, std::string_view templateID, const Actor& actor,
                   const Perm* caller = nullptr, SecNotes* notes = nullptr);

// The rows GET /api/search answers for the text (lower-cased, not empty): the live work items,
// configuration items and knowledge articles the caller may read whose display id is the text
// or that searchHit finds, alerts aside, newest first; the walk of the store stops once it
// holds more than kMaxSearchRows of them. Taken in short reads (RowSlices::walk, `seams`
// null for its defaults).
std::vector<ListRow> searchRows(const Store& store, const Perm& caller, std::string_view lowerText,
                                const SliceSeams* seams = nullptr);

// The rows of a view's page of deleted objects: the deleted objects of the class `cls` (and the
// classes classMatches gives it; every class when empty) that match `crit` for the caller and
// that the caller may read, of the customer `org` and holding the text `lowerText` (each when
// not empty), newest Created first and equal times by id, at most kMaxViewRows. Chosen in a walk
// of the store's deleted objects by id in short reads (`seams` null for the defaults), each
// object as the read that met it found it and the criteria's time that of the first read; their
// rows are taken in short reads after the walk (RowSlices::take, the same seams), each object
// asked all of this again there. Costs the deleted objects, whatever number of live ones the
// store holds.
std::vector<ListRow> deletedRows(const Store& store, const Perm& caller, std::string_view cls,
                                 const std::vector<Criterion>& crit, std::string_view org,
                                 std::string_view lowerText, const SliceSeams* seams = nullptr);

// Told of each row's object and place in the answer, in the read that takes the row.
using RowSeen = std::function<void(const Obj& o, size_t at)>;
// The rows of a view of live objects and of GET /api/query: the live objects of the class `cls`
// (and the classes classMatches gives it; every class when empty) that match `crit` for the
// caller and that the caller may read, of the customer `org` and holding the text `lowerText`
// (each when not empty), newest Created first and equal times by id, at most `limit`. Chosen
// in parts of a read each (RowSlices::take, `seams` null for the defaults), every part going
// on behind the last object the one before looked at, with the criteria at that read's time.
// A query that no index of the criteria answers is chosen in one read, its rows past the
// first slice then taken in short reads, each object asked all of this again there; with
// `seen`, every row is taken in the read that chose it.
std::vector<ListRow> liveRows(const Store& store, const Perm& caller, std::string_view cls,
                              const std::vector<Criterion>& crit, std::string_view org,
                              std::string_view lowerText, size_t limit, const RowSeen& seen = {},
                              const SliceSeams* seams = nullptr);

void hView(App& app, ResponseWriter& w, Request& r, const Perm& p);
void hQuery(App& app, ResponseWriter& w, Request& r, const Perm& p);
void hSearch(App& app, ResponseWriter& w, Request& r, const Perm& p);
void hGet(App& app, ResponseWriter& w, Request& r, const Perm& p);
void hCreate(App& app, ResponseWriter& w, Request& r, const Perm& p);
void hUpdate(App& app, ResponseWriter& w, Request& r, const Perm& p);
// Attachments of an object (attachments_api.cpp) and the monitoring views (health_api.cpp).
void hUpload(App& app, ResponseWriter& w, Request& r, const Perm& p);
void hDownload(App& app, ResponseWriter& w, Request& r, const Perm& p);
// Answers a download of one attachment: 404 "Datei nicht lesbar" when the ids are refused
// or the file is missing or does not decrypt; otherwise the contents as
// "application/octet-stream" with "filename*=UTF-8''<name percent-encoded>", with byte
// ranges and HEAD, no modification time.
void serveAttachment(App& app, ResponseWriter& w, const Request& r, std::string_view objectID,
                     std::string_view attachmentID, std::string_view name);
void hHealth(App& app, ResponseWriter& w, Request& r, const Perm& p);
void hPerf(App& app, ResponseWriter& w, Request& r, const Perm& p);

// The route lines of the object API (objects_api.cpp), the attachments
// (attachments_api.cpp) and the monitoring views (health_api.cpp).
void addObjectRoutes(Routes& r);
void addAttachmentRoutes(Routes& r);
void addHealthRoutes(Routes& r);

}  // namespace pelkar
