#pragma once
// The document templates embedded in the program, filled for one customer, and their download
// as Markdown, PDF or Word file.

#include <optional>
#include <string>
#include <string_view>

namespace pelkar {

class App;
struct Perm;
class Request;
class ResponseWriter;
class Tx;

// The stored bytes of template `name` ("avv.md"), or nothing when the set has no such file. A
// name is looked up as a whole in the embedded set, so nothing of it reaches the file system.
std::optional<std::string_view> templateText(std::string_view name);

// Template `name` filled with the variables of customer `orgID`, inside the caller's
// transaction; nothing when there is no such template.
std::optional<std::string> fillTemplate(const Tx& tx, std::string_view name,
                                        std::string_view orgID);

// GET /api/vorlagen/{name}?org=&format=: the filled template as "md" (with a byte-order mark),
// "pdf" or, for any other format, a Word file. A customer the caller does not see is left out
// of the filling instead of refused.
void hTemplateDoc(App& app, ResponseWriter& w, Request& r, const Perm& p);

}  // namespace pelkar
