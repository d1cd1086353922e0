#pragma once
// The local zone moved to base so that the CSV writer can format times; this name stays
// for the model's callers.

#include "base/local_time.h"
