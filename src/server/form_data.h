#pragma once
// The one multipart form the server takes in: a file upload ("multipart/form-data",
// RFC 7578). Parameter values follow the usual reading of quoted strings, except that a
// backslash before an ordinary character stays a backslash: some browsers send whole
// Windows paths unescaped ("C:\Temp\Bericht.pdf").

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pelkar {

class Request;

struct FormFile {
  std::string filename;  // as the client sent it, "filename*" (UTF-8) preferred
  std::string content;
};

// The first part of the form field `field` that carries a file name. Nothing when the form
// has no such part; throws Error when `contentType` is no multipart form with a boundary or
// the body is not a complete form.
std::optional<FormFile> formFile(std::string_view contentType, std::string_view body,
                                 std::string_view field);

// The file of the form field `field` in the request's body, read with the body limit raised
// to `limit` before anything is read, so that a larger body is answered here and not by the
// route table: ApiError 400 `tooLarge` for a larger or unreadable form, 400 "Keine Datei"
// when the field is missing.
FormFile requestFormFile(Request& r, size_t limit, std::string_view field,
                         std::string_view tooLarge);

// The name an uploaded file is kept under: the last element of the sent path, with "\"
// taken as a separator too, trailing separators and a drive prefix ignored ("." when
// nothing is left), as valid UTF-8.
std::string uploadName(std::string_view sent);

}  // namespace pelkar
