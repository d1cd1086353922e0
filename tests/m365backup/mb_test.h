#pragma once
// Small helpers shared by the backup library's tests.

#include "support/error_of.h"
