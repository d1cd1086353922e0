#pragma once
// Document rendering as part of the program: its fixed tables (the Markdown line patterns and
// the WinAnsi code page of the PDF writer).

#include "base/module.h"

namespace pelkar {

const Module& renderModule();

}  // namespace pelkar
