// pcf_posterior.cpp: key tables, encoding rows and the two posterior-encoding bodies.
#include "encode/pcf_posterior.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/failure.hpp"
#include "platform/numeric.hpp"

namespace varnolt {
namespace {

constexpr const char* kLayoutMessage = "The given array is not contiguous or is misaligned.";

// The lower bound keeps the log finite for a zero probability. Only the entropy term sees the
// clamp, while the written probability stays unclamped.
double clamp_probability(double v) { return clamp_nan_pass(v, 1e-15, 1.0); }

void check_layout(const PcfIntArray& a) {
  // An array's values must not be read before this check passes.
  if (!a.contiguous) throw TypeError(kLayoutMessage);
}

void check_classes(uint64_t n_classes, std::span<const double> prior) {
  if (n_classes == 0) throw ValueError("n_classes must be positive");
  if (prior.size() != n_classes) throw ValueError("global_prior length must equal n_classes");
}

// Writes the encoding row of counts c (K values) and total t into out (K + 3 values).
void encoding_row(std::span<const double> c, double t, double alpha, std::span<const double> prior,
                  double h0, std::span<double> out) {
  // Worked example with K 2, prior {0.5, 0.5}, alpha 2, counts {3, 1} and t 4. The probabilities
  // are 4/6 and 2/6, the log count is ln 5 ≈ 1.609, the reliability is 4/6, and the drop is ln 2 -
  // 0.637 ≈ 0.056.
  const std::size_t k = prior.size();
  double h = 0.0;
  for (std::size_t j = 0; j < k; ++j) {
    const double p = (prior[j] * alpha + c[j]) / (alpha + t);
    out[j] = p;
    const double q = clamp_probability(p);
    h -= q * std::log(q);
  }
  out[k] = std::log1p(t);
  const double denom = alpha + t;
  // This guards alpha + t = 0, where the division would give NaN.
  out[k + 1] = denom > 0.0 ? t / denom : 0.0;  // also 0 when the sum is NaN
  out[k + 2] = h0 - h;
}

// The prior row: the prior unchanged, 0, 0 and the given entropy drop.
void prior_row(std::span<const double> prior, double drop, std::span<double> out) {
  const std::size_t k = prior.size();
  // out must hold at least K + 3 values, and the prior fills the first K of them.
  std::copy(prior.begin(), prior.end(), out.begin());
  out[k] = 0.0;
  out[k + 1] = 0.0;
  out[k + 2] = drop;
}

}  // namespace

PcfKeyTable pcf_class_counts(std::span<const int64_t> keys, std::span<const int64_t> labels,
                             uint64_t n_classes) {
  VARNOLT_CHECK(keys.size() == labels.size(), "pcf_class_counts: keys and labels differ in length");
  PcfKeyTable table;
  table.n_classes = n_classes;
  const std::size_t k = static_cast<std::size_t>(n_classes);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const int64_t label = labels[i];
    // The label is checked before its key is inserted, so a failing row adds no entry.
    if (label < 0 || static_cast<uint64_t>(label) >= n_classes) {
      throw ValueError("label " + std::to_string(label) + " outside [0, " +
                       std::to_string(n_classes) + ")");
    }
    // A new key receives the next entry index, so entries are numbered by first appearance.
    // Appending one total and K zero counts keeps counts.size() equal to K * totals.size().
    const auto [it, inserted] = table.slot.try_emplace(keys[i], table.totals.size());
    if (inserted) {
      table.totals.push_back(0.0);
      table.counts.resize(table.counts.size() + k, 0.0);
    }
    table.counts[it->second * k + static_cast<std::size_t>(label)] += 1.0;
    table.totals[it->second] += 1.0;
  }
  return table;
}

double pcf_prior_entropy(std::span<const double> prior) {
  double h = 0.0;
  for (const double p : prior) {
    const double q = clamp_probability(p);
    h -= q * std::log(q);
  }
  return h;
}

std::vector<double> pcf_posterior_rows(std::span<const int64_t> keys, const PcfKeyTable& table,
                                       double alpha, std::span<const double> prior, double h0) {
  const std::size_t k = prior.size();
  // Each row's width and its count block both assume the prior has K entries.
  VARNOLT_CHECK(k == table.n_classes, "pcf_posterior_rows: prior and table differ in classes");
  const std::size_t width = k + 3;
  std::vector<double> out(keys.size() * width);
  for (std::size_t r = 0; r < keys.size(); ++r) {
    const std::span<double> row(out.data() + r * width, width);
    const auto it = table.slot.find(keys[r]);
    if (it == table.slot.end()) {
      // h0 - h0 is 0 for a finite h0. When the prior holds a NaN, h0 is NaN, and so is this drop.
      prior_row(prior, h0 - h0, row);
    } else {
      const std::span<const double> c(table.counts.data() + it->second * k, k);
      encoding_row(c, table.totals[it->second], alpha, prior, h0, row);
    }
  }
  return out;
}

std::vector<double> pcf_posterior_apply(const PcfIntArray& keys_fit, const PcfIntArray& y_fit,
                                        const PcfIntArray& keys_apply, uint64_t n_classes,
                                        double alpha, std::span<const double> prior) {
  check_classes(n_classes, prior);
  check_layout(keys_fit);
  check_layout(y_fit);
  // Lengths are compared before keys_apply's layout is checked, which fixes which error a caller
  // sees first.
  if (keys_fit.values.size() != y_fit.values.size()) {
    throw ValueError("keys_fit and y_fit must have the same length");
  }
  check_layout(keys_apply);
  // The labels are validated here, inside the table build.
  const PcfKeyTable table = pcf_class_counts(keys_fit.values, y_fit.values, n_classes);
  const double h0 = pcf_prior_entropy(prior);
  return pcf_posterior_rows(keys_apply.values, table, alpha, prior, h0);
}

PcfOofResult pcf_apply_core(const PcfIntArray& keys_fit, const PcfIntArray& y_fit,
                            const PcfIntArray& fold_ids, const PcfIntArray& keys_apply,
                            uint64_t n_classes, double alpha, std::span<const double> prior) {
  check_classes(n_classes, prior);
  check_layout(keys_fit);
  check_layout(y_fit);
  check_layout(fold_ids);
  check_layout(keys_apply);
  const std::span<const int64_t> keys = keys_fit.values;
  const std::span<const int64_t> labels = y_fit.values;
  const std::span<const int64_t> folds = fold_ids.values;
  if (keys.size() != labels.size() || keys.size() != folds.size()) {
    throw ValueError("keys_fit, y_fit, and fold_ids must have the same length");
  }
  const double h0 = pcf_prior_entropy(prior);
  // Every fit row counts in the full table, those outside any fold (negative id) included; a bad
  // label fails here even on such a row.
  const PcfKeyTable full = pcf_class_counts(keys, labels, n_classes);

  PcfOofResult result;
  // Apply rows read the full table, which counts every fit row.
  result.apply = pcf_posterior_rows(keys_apply.values, full, alpha, prior, h0);

  std::vector<int64_t> fold_list;
  for (const int64_t f : folds) {
    // Sorting and deduplicating gives a dense index of the fold ids. For ids {7, -1, 2, 7},
    // fold_list is {2, 7}, so id 7 maps to 1.
    if (f >= 0) fold_list.push_back(f);
  }
  std::sort(fold_list.begin(), fold_list.end());
  fold_list.erase(std::unique(fold_list.begin(), fold_list.end()), fold_list.end());
  const auto fold_index = [&](int64_t f) {
    // This is only called with ids taken from folds that are non-negative, so lower_bound lands on
    // an exact match.
    return static_cast<std::size_t>(std::lower_bound(fold_list.begin(), fold_list.end(), f) -
                                    fold_list.begin());
  };
  // Fold tables from the rows of each fold, in row order (labels were checked above).
  std::vector<std::vector<int64_t>> fold_keys(fold_list.size());
  std::vector<std::vector<int64_t>> fold_labels(fold_list.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (folds[i] < 0) continue;
    const std::size_t f = fold_index(folds[i]);
    fold_keys[f].push_back(keys[i]);
    fold_labels[f].push_back(labels[i]);
  }
  std::vector<PcfKeyTable> fold_tables;
  fold_tables.reserve(fold_list.size());
  for (std::size_t f = 0; f < fold_list.size(); ++f) {
    fold_tables.push_back(pcf_class_counts(fold_keys[f], fold_labels[f], n_classes));
  }

  // Out of fold = full table minus the row's own fold table: no table per fold complement.
  const std::size_t k = static_cast<std::size_t>(n_classes);
  const std::size_t width = k + 3;
  result.oof.assign(keys.size() * width, 0.0);
  std::vector<double> c(k);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (folds[i] < 0) continue;  // stays the zero row, not the prior row
    const std::span<double> row(result.oof.data() + i * width, width);
    // at() finds the key in both tables, because row i itself put it into the full table and into
    // its own fold's table.
    const std::size_t full_slot = full.slot.at(keys[i]);
    const PcfKeyTable& own = fold_tables[fold_index(folds[i])];
    const std::size_t own_slot = own.slot.at(keys[i]);
    for (std::size_t j = 0; j < k; ++j) {
      // The difference counts rows in other folds plus rows with a negative fold id. For example,
      // 5 rows with this key, 2 of them in the own fold, leave t = 3.
      c[j] = full.counts[full_slot * k + j] - own.counts[own_slot * k + j];
    }
    const double t = full.totals[full_slot] - own.totals[own_slot];
    // t reaches 0 when every row with this key lies in the row's own fold. Those rows get a drop
    // of exactly 0 rather than h0 - h0.
    if (t <= 0.0) {
      prior_row(prior, 0.0, row);
    } else {
      encoding_row(c, t, alpha, prior, h0, row);
    }
  }
  return result;
}

}  // namespace varnolt
