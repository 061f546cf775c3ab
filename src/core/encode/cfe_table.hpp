// cfe_table.hpp: one table of categorical fold evidence, keyed by the tuple key of a row.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace varnolt {

struct CfeEntry {
  double count = 0.0;        // training rows with this key (at least 1)
  std::vector<double> sums;  // per target column (class), the sum of the targets of those rows
};

// The missing key (INT64_MIN) is never an entry; iteration order carries no meaning.
struct CfeTable {
  std::unordered_map<int64_t, CfeEntry> entries;
};

}  // namespace varnolt
