#pragma once
// The organisation portal's export tables and overview for one customer of 2,000 objects in a
// store of 100,000, each beside a reference measured in the same run (org_tables_bench.cpp).

#include <string>

namespace pelkar::bench {

// Prints its figures; 1 when a result has the wrong shape, else 0. `tmp` is a fresh folder.
int orgTablesBench(const std::string& tmp);

}  // namespace pelkar::bench
