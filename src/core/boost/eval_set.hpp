// eval_set.hpp: the optional evaluation rows of one fit, as the fit pipeline hands them to the
// boosting loop (coded with the training bin edges).
#pragma once

#include <cstdint>
#include <vector>

namespace varnolt {

struct EvalSet {
  // Column-major like the training codes: feature f of row r at f * n_rows + r, one column per
  // column of the training matrix, coded with its edges (0xFFFF missing or unknown).
  std::vector<uint16_t> bins;
  std::vector<double> y;               // one label per evaluation row
  std::vector<double> x;               // raw rows [r * n_raw_columns + j]
  uint64_t n_rows = 0;
  std::vector<uint16_t> lookup_codes;  // column-major lookup codes (n_rows per column) or empty
};

}  // namespace varnolt
