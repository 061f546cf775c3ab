// encoding_columns.cpp: column count and column range of the stored categorical encodings.
#include "encode/encoding_columns.hpp"

#include <limits>

#include "encode/cat_fold_evidence.hpp"
#include "encode/ordered_ctr.hpp"

namespace varnolt {

std::size_t encoding_column_count(const VarnoltModel& model) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  std::size_t n = 0;
  for (const std::size_t part : {ordered_ctr_column_count(model),
                                 cat_fold_evidence_column_count(model),
                                 cfe_residual_column_count(model)}) {
    n = part > kMax - n ? kMax : n + part;  // saturates: the load check then refuses the record
  }
  return n;
}

std::optional<std::string> encoding_column_past(const VarnoltModel& model, uint64_t raw_width) {
  const auto past = [&](const char* what, uint64_t c) -> std::optional<std::string> {
    if (c < raw_width) return std::nullopt;
    return std::string(what) + " reads column " + std::to_string(c) + " past the " +
           std::to_string(raw_width) + " raw input columns";
  };
  // Skipping such an entry would move every later column under the trees, so none is allowed.
  for (const auto& tuple : model.cfe_tuples) {
    for (const uint64_t c : tuple) {
      if (auto d = past("a categorical tuple", c)) return d;
    }
  }
  for (const uint64_t c : model.ordered_ctr_features) {
    if (auto d = past("an ordered statistic", c)) return d;
  }
  for (const auto& [a, b] : model.ordered_ctr_pair_features) {
    for (const uint64_t c : {a, b}) {
      if (auto d = past("an ordered-statistic pair", c)) return d;
    }
  }
  for (const auto& triple : model.ordered_ctr_triple_features) {
    for (const uint64_t c : triple) {
      if (auto d = past("an ordered-statistic triple", c)) return d;
    }
  }
  return std::nullopt;
}

}  // namespace varnolt
