#pragma once
// The one multipart form the server takes in: a file upload ("multipart/form-data",
// RFC 7578). Parameter values follow the usual reading of quoted strings, except that a
// backslash before an ordinary character stays a backslash: some browsers send whole
// Windows paths unescaped ("C:\Temp\Bericht.pdf").

#include <optional>
#include <string>
#include <string_view>

namespace pelkar {

struct FormFile {
  std::string filename;  // as the client sent it, "filename*" (UTF-8) preferred
  std::string content;
};

// The first part of the form field `field` that carries a file name. Nothing when the form
// has no such part; throws Error when `contentType` is no multipart form with a boundary or
// the body is not a complete form.
std::optional<FormFile> formFile(std::string_view contentType, std::string_view body,
                                 std::string_view field);

// The name an uploaded file is kept under: the last element of the sent path, with "\"
// taken as a separator too, trailing separators and a drive prefix ignored ("." when
// nothing is left), as valid UTF-8.
std::string uploadName(std::string_view sent);

}  // namespace pelkar
