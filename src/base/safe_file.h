#pragma once
// File names handed out for download or written into packages carry display names (customers,
// titles, invoice numbers); this keeps their variable part to ASCII letters, digits, "-" and ".",
// so no header, archive entry or file system can misread it.

#include <string>
#include <string_view>

namespace pelkar {

// German umlauts and "ß" spelled out, "&" as "und", every other character outside A-Z, a-z, 0-9
// and "." as one "-" (an invalid byte counts as a character), dash runs collapsed, ".." halved
// once, "-" and "." trimmed at both ends. Callers add their own prefixes and suffixes.
std::string safeFile(std::string_view name);

}  // namespace pelkar
