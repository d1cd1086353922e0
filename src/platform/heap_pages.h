#pragma once
// The heap in transparent huge pages.
//
// A store of a hundred thousand objects is walked object by object, and each object's parts
// lie on pages of their own: in 4 KiB pages nearly every step misses the address cache as
// well as the data caches. glibc puts its heap in huge pages where the system leaves them to
// the program (the kernel's "madvise" mode) once its tunable glibc.malloc.hugetlb asks for
// it, and it reads its tunables only as a program starts. So the process starts itself once
// more with the tunable added, before it does anything else; the new process gives its
// children the environment as it was.

#include <optional>
#include <string>

namespace pelkar {

// Call first in main, before any thread exists. Returns at once where the tunable would do
// nothing (the system gives huge pages always or never, the allocator is a sanitizer's) or
// was set from outside, and where the new start fails; else it does not return.
void startWithHugePages();

// GLIBC_TUNABLES with the tunable added to `current` (null: unset), or nothing where it
// names glibc.malloc.hugetlb already: a setting of the operator's stays.
std::optional<std::string> tunablesWithHugePages(const char* current);

}  // namespace pelkar
