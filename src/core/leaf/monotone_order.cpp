// monotone_order.cpp: the order a tree's values keep under monotone constraints: the growers'
// child bounds, the bounds walk from the root, subtree output ranges and the leaf clamps.
#include "leaf/monotone_order.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "leaf/node_rows.hpp"
#include "tree/leaf_value.hpp"

namespace varnolt {

bool any_monotone(std::span<const int8_t> monotone) {
  return std::any_of(monotone.begin(), monotone.end(), [](int8_t m) { return m != 0; });
}

namespace {

// Where the sides of a split ordered `sign` meet, within bounds b: values in order meet at the
// midpoint of their clamped values, between them, so neither moves. Values out of order must take
// one value v, and the sum of their quadratic losses, dl (v - vl)^2 + dr (v - vr)^2, is least at
// their hessian-weighted point, clamped into b (the loss is convex in v). The midpoint instead
// pushed the heavier side off its own optimum by half the gap: a tree whose values were refitted
// on other gradients than those it was grown on, with a constraint that runs against them, then
// raised its training loss with every step. Without usable weights, the midpoint.
double meeting_point(const ValueBounds& b, int sign, double vl, double vr, double dl, double dr) {
  const double cl = b.clamp(vl), cr = b.clamp(vr);
  const bool out_of_order = sign > 0 ? cl > cr : cl < cr;
  if (out_of_order && dl >= 0.0 && dr >= 0.0 && dl + dr > 0.0) {
    const double weighted = (dl * vl + dr * vr) / (dl + dr);
    if (std::isfinite(weighted)) return b.clamp(weighted);
  }
  return 0.5 * (cl + cr);
}

// Bounds b split at m for the sides of a split ordered `sign`.
void split_bounds_at(const ValueBounds& b, int sign, double m, ValueBounds& left,
                     ValueBounds& right) {
  left = b;
  right = b;
  if (sign > 0) {
    left.hi = m;
    right.lo = m;
  } else {
    left.lo = m;
    right.hi = m;
  }
}

}  // namespace

void child_value_bounds(const ValueBounds& node, int8_t sign, double vl, double vr, double dl,
                        double dr, ValueBounds& left, ValueBounds& right) {
  left = node;
  right = node;
  if (sign == 0) return;
  split_bounds_at(node, sign, meeting_point(node, sign, vl, vr, dl, dr), left, right);
}

namespace {

// A split whose sides must meet at one value: it routes a constrained feature other than by one
// threshold, or its constrained features pull its sides both ways.
constexpr int kPinned = 2;

// Whether every split node's children follow it in the node list, so one pass down (or up) meets
// each parent before (after) its children.
bool readable(const DecisionTree& t) {
  const std::size_t n = t.split_features.size();
  if (t.values.size() < n || t.left_children.size() < n || t.right_children.size() < n) {
    return false;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (t.split_features[i] == kLeafFeature) continue;
    const uint32_t l = t.left_children[i], r = t.right_children[i];
    if (l >= n || r >= n || l <= i || r <= i) return false;
  }
  return true;
}

bool is_leaf(const DecisionTree& t, std::size_t i) { return t.split_features[i] == kLeafFeature; }

// The order split i puts on its sides: +1 the right side may not output less than the left, -1
// the reverse, kPinned both, 0 none. `margin_ordered`: whether the running margin a margin node
// reads depends on a constrained feature (an earlier tree reads one).
int split_order(const DecisionTree& t, std::size_t i, std::span<const int8_t> monotone,
                bool margin_ordered) {
  const uint32_t f = t.split_features[i];
  // A margin node routes by the running margins, which go every constrained feature's way: the
  // tree must rise with them.
  if (f == kMarginFeature) return margin_ordered ? 1 : 0;
  if (i < t.is_oblique_split.size() && t.is_oblique_split[i]) {
    // A row goes left while w1 c1 + w2 c2 stays at or below the threshold: raising a feature with
    // a positive weight moves it right.
    bool up = false, down = false;
    for (std::size_t s = 0; s < 2; ++s) {
      const std::size_t at = 2 * i + s;
      if (at >= t.oblique_features.size() || at >= t.oblique_weights.size()) break;
      if (t.oblique_features[at] == kNoFeature) continue;
      const int m = monotone_sign(monotone, t.oblique_features[at]);
      const float w = t.oblique_weights[at];
      if (m != 0 && w != 0.0f) ((w > 0.0f) == (m > 0) ? up : down) = true;
    }
    return up && down ? kPinned : (up ? 1 : (down ? -1 : 0));
  }
  const bool pair = is_pair_node(t, i);
  if (pair && monotone_sign(monotone, t.cat_pair_feat2[i]) != 0) return kPinned;
  const int8_t s = monotone_sign(monotone, f);
  if (s == 0) return 0;
  const bool subset = i < t.is_cat_split.size() && t.is_cat_split[i];
  return (subset || pair) ? kPinned : s;
}

// Where within bounds b the hold lands what it moves under the step cap: b narrowed to `cap`.
// Sides in order keep meeting between their facing outputs, which may both lie past the cap (an
// unconstrained lookup's cells may): b then lies wholly past it, and its end nearest the cap is
// as far in as anything inside may move.
ValueBounds within(const ValueBounds& b, const ValueBounds& cap) {
  const ValueBounds in{std::max(b.lo, cap.lo), std::min(b.hi, cap.hi)};
  if (!(in.lo > in.hi)) return in;
  return b.lo > cap.hi ? ValueBounds{b.lo, b.lo} : ValueBounds{b.hi, b.hi};
}

// Whether facing values (vl, vr) of a split with order s are in order: nothing needs to move.
bool in_order(std::pair<double, double> v, int s) {
  if (s == 1) return v.first <= v.second;
  if (s == -1) return v.first >= v.second;
  return v.first == v.second;
}

// The two facing values the sides of a split meet between (left side's, right side's), and the
// furthest outputs of the two sides on those faces (the same, or beyond them where the facing
// values are what the training rows get from leaves with terms).
struct Facing {
  std::pair<double, double> meet, reach;
};

// Where the sides of a split with bounds b and order s meet under the step cap. Sides in order
// meet between their facing values (clamped into b), so nothing moves, at the point nearest the
// midpoint of the two taken into the cap. Sides out of order move toward each other, the lower
// one up to the meeting point and the higher one down to it: there, the point of the same kind
// between them, except that no output moves past the cap, nor further out than it lies where it
// is past the cap already (an unconstrained lookup's cells may be). So the side beyond the cap
// gives way, and where both lie past it the one nearer stays.
double meeting_within_cap(const ValueBounds& b, const ValueBounds& cap, const Facing& f, int s) {
  const double a = b.clamp(f.meet.first), c = b.clamp(f.meet.second);
  const double mid = 0.5 * (cap.clamp(a) + cap.clamp(c));
  const double between = std::clamp(mid, std::min(a, c), std::max(a, c));
  if (in_order({a, c}, s)) return between;
  const double ra = b.clamp(f.reach.first), rc = b.clamp(f.reach.second);
  return std::clamp(between, std::min(cap.lo, std::max(ra, rc)),
                    std::max(cap.hi, std::min(ra, rc)));
}

// Top-down bounds: `cut(b, l, r, s)` gives the Facing of the children l and r of a split with
// bounds b and order s (without a step cap their meeting values alone count; under one, see
// meeting_within_cap: the cap moves nothing the order does not). Without a cap, `weights`, when it
// covers every node, weighs the sides where they are out of order (meeting_point); without it
// they meet at the midpoint.
template <class Cut>
std::vector<ValueBounds> bounds_from_root(const DecisionTree& t, std::span<const int8_t> monotone,
                                          bool margin_ordered, Cut&& cut,
                                          const ValueBounds& cap = {},
                                          std::span<const double> weights = {}) {
  const std::size_t n = t.split_features.size();
  std::vector<ValueBounds> bounds(n);
  const bool weighed = weights.size() >= n;
  for (std::size_t i = 0; i < n; ++i) {
    if (is_leaf(t, i)) continue;
    const ValueBounds b = bounds[i];
    const uint32_t l = t.left_children[i], r = t.right_children[i];
    bounds[l] = bounds[r] = b;
    const int s = split_order(t, i, monotone, margin_ordered);
    if (s == 0) continue;
    const Facing f = cut(b, l, r, s);
    const auto [vl, vr] = f.meet;
    if (std::isnan(vl) || std::isnan(vr)) continue;
    double ml, mr;
    if (cap.bounded()) {
      ml = mr = meeting_within_cap(b, cap, f, s);
    } else {
      ml = b.clamp(vl);
      mr = b.clamp(vr);
    }
    if (s == kPinned) {
      const double mid = 0.5 * (ml + mr);
      bounds[l] = bounds[r] = ValueBounds{mid, mid};
    } else if (cap.bounded()) {
      split_bounds_at(b, s, b.clamp(ml), bounds[l], bounds[r]);
    } else {
      const double m =
          meeting_point(b, s, vl, vr, weighed ? weights[l] : 0.0, weighed ? weights[r] : 0.0);
      split_bounds_at(b, s, m, bounds[l], bounds[r]);
    }
  }
  return bounds;
}

// A code of feature f never exceeds this (a missing code adds nothing to a term).
double largest_code(const BinnedData& b, uint32_t f) {
  if (f == kNoFeature || f >= b.bin_edges.size()) return 0.0;
  return static_cast<double>(b.bin_edges[f].size() + 1);
}

// Range of what a product term slope * c1 * ... can add, each code in [0, its largest].
void widen(double slope, double largest, double& lo, double& hi) {
  const double v = slope * largest;
  if (!std::isfinite(v)) return;
  lo += std::min(v, 0.0);
  hi += std::max(v, 0.0);
}

// Calls fn(slope, fa, fb, product) for every term of leaf i: a ramp reads feature fa (fb =
// kNoFeature), a pair or quadratic term (product) the product of features fa and fb.
template <class Tree, class Fn>
void for_each_term(Tree& t, std::size_t i, Fn&& fn) {
  const std::size_t k = t.ramp_k;
  for (std::size_t j = 0; k >= 1 && j < k; ++j) {
    const std::size_t at = i * k + j;
    if (at >= t.ramp_slopes.size() || at >= t.ramp_features.size()) break;
    fn(t.ramp_slopes[at], t.ramp_features[at], kNoFeature, false);
  }
  if (i < t.leaf_pair_slopes.size() && 2 * i + 1 < t.leaf_pair_features.size()) {
    fn(t.leaf_pair_slopes[i], t.leaf_pair_features[2 * i], t.leaf_pair_features[2 * i + 1],
       true);
  }
  const std::size_t m = t.quad_n_interactions;
  for (std::size_t j = 0; m >= 1 && j < m && j < t.quad_pairs.size(); ++j) {
    const std::size_t at = i * m + j;
    if (at >= t.quad_slopes.size()) break;
    const auto [fa, fb] = t.quad_pairs[j];
    fn(t.quad_slopes[at], static_cast<uint32_t>(fa), static_cast<uint32_t>(fb), true);
  }
}

// Drops the terms of leaf i that read a constrained feature, or all of them; returns whether a
// slope changed.
bool drop_terms(DecisionTree& t, std::size_t i, std::span<const int8_t> monotone, bool all) {
  bool changed = false;
  for_each_term(t, i, [&](double& slope, uint32_t fa, uint32_t fb, bool) {
    const bool reads_constrained =
        monotone_sign(monotone, fa) != 0 || monotone_sign(monotone, fb) != 0;
    if ((all || reads_constrained) && slope != 0.0) {
      slope = 0.0;
      changed = true;
    }
  });
  return changed;
}

// What the terms of leaf i can add to its value: [lo, hi], lo <= 0 <= hi. A slot without its
// feature adds nothing.
void term_range(const DecisionTree& t, const BinnedData& b, std::size_t i, double& lo,
                double& hi) {
  lo = hi = 0.0;
  for_each_term(t, i, [&](double slope, uint32_t fa, uint32_t fb, bool product) {
    const double largest = largest_code(b, fa) * (product ? largest_code(b, fb) : 1.0);
    widen(slope, largest, lo, hi);
  });
}

const CatLookup* table_of(const DecisionTree& t, std::size_t i) {
  return i < t.cat_lookups.size() && t.cat_lookups[i].has_value() ? &*t.cat_lookups[i] : nullptr;
}

// What each subtree outputs over all rows, split nodes' own values included (a row that stops at
// a split node, in a soft or shrunk walk, takes its value): its range, the range its leaf's terms
// add (leaves only) and the size of the sums involved.
struct SubtreeOutputs {
  std::vector<double> lo, hi, term_lo, term_hi, scale;
};

// A split node's output range: its children's, and its own value (a row may stop there).
void span_children(const DecisionTree& t, std::size_t i, SubtreeOutputs& o) {
  const uint32_t l = t.left_children[i], r = t.right_children[i];
  o.lo[i] = std::min({o.lo[l], o.lo[r], t.values[i]});
  o.hi[i] = std::max({o.hi[l], o.hi[r], t.values[i]});
}

SubtreeOutputs subtree_outputs(const DecisionTree& t, const BinnedData& binned) {
  const std::size_t n = t.split_features.size();
  SubtreeOutputs o;
  o.lo.assign(n, 0.0);
  o.hi.assign(n, 0.0);
  o.term_lo.assign(n, 0.0);
  o.term_hi.assign(n, 0.0);
  o.scale.assign(n, 0.0);
  for (std::size_t i = n; i-- > 0;) {
    if (!is_leaf(t, i)) {
      span_children(t, i, o);
      const uint32_t l = t.left_children[i], r = t.right_children[i];
      o.scale[i] = std::max({o.scale[l], o.scale[r], std::fabs(t.values[i])});
    } else if (const CatLookup* table = table_of(t, i)) {
      // A lookup leaf answers with its cells and default; the soft walks answer with its value.
      double lo = std::min(table->default_value, t.values[i]);
      double hi = std::max(table->default_value, t.values[i]);
      for (const double v : table->bin_values) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
      o.lo[i] = lo;
      o.hi[i] = hi;
      o.scale[i] = std::max(std::fabs(lo), std::fabs(hi));
    } else {
      term_range(t, binned, i, o.term_lo[i], o.term_hi[i]);
      o.lo[i] = t.values[i] + o.term_lo[i];
      o.hi[i] = t.values[i] + o.term_hi[i];
      o.scale[i] = std::fabs(t.values[i]) + o.term_hi[i] - o.term_lo[i];
    }
  }
  return o;
}

// The two facing values of the sides of a split with order s, for outputs o.
std::pair<double, double> facing(const SubtreeOutputs& o, uint32_t l, uint32_t r, int s) {
  if (s == 1) return {o.hi[l], o.lo[r]};
  if (s == -1) return {o.lo[l], o.hi[r]};
  return {std::min(o.lo[l], o.lo[r]), std::max(o.hi[l], o.hi[r])};
}

// The bounds of every node for subtrees with outputs o: under an ordered split they meet at the
// midpoint of the left side's extreme output and the right side's opposite one (for +1 the left
// side's highest and the right side's lowest), each clamped into the split's bounds. Sides in order
// meet between their outputs, so nothing moves; sides out of order meet where they cross, which
// holds out of sample better than meeting at their weighted means. Pinned sides meet midway
// between their lowest and highest output.
// `seen`, when given, holds the outputs the training rows get: sides out of order meet between
// those rather than between the extremes of terms over codes no row of theirs holds (sides in
// order keep meeting between their extremes, so a held tree stays as it is).
// `cap`: the step cap the meeting points lie within (unbounded: none).
std::vector<ValueBounds> order_bounds(const DecisionTree& t, std::span<const int8_t> monotone,
                                      const SubtreeOutputs& o, bool margin_ordered = true,
                                      const SubtreeOutputs* seen = nullptr,
                                      const ValueBounds& cap = {}) {
  return bounds_from_root(
      t, monotone, margin_ordered,
      [&](const ValueBounds&, uint32_t l, uint32_t r, int s) {
        const std::pair<double, double> v = facing(o, l, r, s);
        return Facing{seen == nullptr || in_order(v, s) ? v : facing(*seen, l, r, s), v};
      },
      cap);
}

// Rounding room of sums whose parts are about `scale` in size: a leaf that was moved onto its bound
// reads back within it, so holding a held tree again changes nothing.
double slack(double scale) { return 1e-14 * scale; }

// Where the step cap lets the hold move v: no further out than the cap, or than v itself where
// it lies past the cap already. Bounds past the cap come from outputs past it (a lookup's cells),
// which only ever move inward; a stored value that is no such output (a lookup leaf's own value,
// a split node's) stays short of them rather than be carried past the cap.
double within_reach(double c, double v, const ValueBounds& cap) {
  return std::clamp(c, std::min(cap.lo, v), std::max(cap.hi, v));
}

// v moved into b only when it lies outside by more than the rounding room, and no further than
// within_reach lets it.
bool settle(double& v, const ValueBounds& b, double room, const ValueBounds& cap) {
  if (std::isnan(v)) return false;
  double c = v;
  if (v < b.lo - room) c = b.lo;
  if (v > b.hi + room) c = b.hi;
  c = within_reach(c, v, cap);
  if (c == v) return false;
  v = c;
  return true;
}

// Whether leaf i carries a term with a non-zero slope: its value is then the output where the
// terms' codes are 0, which may lie far from every row the leaf holds, not what the leaf answers.
bool carries_terms(const DecisionTree& t, std::size_t i) {
  bool carries = false;
  for_each_term(t, i, [&](double slope, uint32_t, uint32_t, bool) {
    carries = carries || (slope != 0.0 && !std::isnan(slope));
  });
  return carries;
}

}  // namespace

std::vector<ValueBounds> grown_value_bounds(const DecisionTree& tree,
                                            std::span<const int8_t> monotone, double lambda) {
  if (tree.values.empty() || !any_monotone(monotone) || !readable(tree)) return {};
  const std::vector<double>& v = tree.values;
  // A side that is a leaf with terms has no single value to meet at: that split is left to the
  // order hold, which reads the terms' range.
  const auto value_of = [&](uint32_t i) {
    return is_leaf(tree, i) && carries_terms(tree, i) ? std::nan("") : v[i];
  };
  // Where the sides' values come out of order (refitted on other gradients than the tree was
  // grown on, or moved since), their curvature weighs them: the hessian sum plus the L2 term.
  std::vector<double> curvature;
  if (tree.node_h_sum.size() >= v.size()) {
    curvature.resize(v.size());
    const double l2 = std::isfinite(lambda) && lambda > 0.0 ? lambda : 0.0;
    for (std::size_t i = 0; i < v.size(); ++i) curvature[i] = tree.node_h_sum[i] + l2;
  }
  return bounds_from_root(
      tree, monotone, true,
      [&](const ValueBounds&, uint32_t l, uint32_t r, int) {
        const std::pair<double, double> facing{value_of(l), value_of(r)};
        return Facing{facing, facing};
      },
      ValueBounds{}, curvature);
}

bool clamp_into_bounds(DecisionTree& tree, std::span<const ValueBounds> bounds) {
  bool changed = false;
  const auto clamp = [&changed](double& x, const ValueBounds& b) {
    const double v = b.clamp(x);
    if (v != x && v == v) {
      x = v;
      changed = true;
    }
  };
  for (std::size_t i = 0; i < bounds.size() && i < tree.values.size(); ++i) {
    // Moving the value of a leaf with terms shifts every output it gives by the same amount,
    // whatever the bounds: the order hold moves such a leaf by its terms' range instead.
    if (i < tree.split_features.size() && is_leaf(tree, i) && carries_terms(tree, i)) continue;
    clamp(tree.values[i], bounds[i]);
    if (i < tree.cat_lookups.size() && tree.cat_lookups[i]) {
      CatLookup& t = *tree.cat_lookups[i];
      for (double& c : t.bin_values) clamp(c, bounds[i]);
      clamp(t.default_value, bounds[i]);
    }
  }
  return changed;
}

std::vector<ValueBounds> monotone_value_bounds(const DecisionTree& tree, const BinnedData& binned,
                                               std::span<const int8_t> monotone) {
  if (tree.split_features.empty() || !any_monotone(monotone) || !readable(tree)) return {};
  return order_bounds(tree, monotone, subtree_outputs(tree, binned));
}

namespace {

bool term_reads_constrained(const DecisionTree& t, std::size_t i, std::span<const int8_t> monotone) {
  bool reads = false;
  for_each_term(t, i, [&](double slope, uint32_t fa, uint32_t fb, bool) {
    reads = reads || (slope != 0.0 && (monotone_sign(monotone, fa) != 0 ||
                                       monotone_sign(monotone, fb) != 0));
  });
  return reads;
}

}  // namespace

bool tree_reads_constrained(const DecisionTree& t, std::span<const int8_t> monotone) {
  if (!any_monotone(monotone)) return false;
  const std::size_t n = t.split_features.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (is_leaf(t, i)) {
      if (term_reads_constrained(t, i, monotone)) return true;
      continue;
    }
    const uint32_t f = t.split_features[i];
    if (f == kMarginFeature) continue;
    if (monotone_sign(monotone, f) != 0) return true;
    if (i < t.cat_pair_feat2.size() && monotone_sign(monotone, t.cat_pair_feat2[i]) != 0) {
      return true;
    }
    if (i < t.is_oblique_split.size() && t.is_oblique_split[i]) {
      for (std::size_t s = 0; s < 2 && 2 * i + s < t.oblique_features.size(); ++s) {
        const uint32_t g = t.oblique_features[2 * i + s];
        if (g != kNoFeature && monotone_sign(monotone, g) != 0) return true;
      }
    }
  }
  return false;
}

bool trees_read_constrained(std::span<const DecisionTree> trees, std::span<const int8_t> monotone) {
  if (!any_monotone(monotone)) return false;
  return std::any_of(trees.begin(), trees.end(),
                     [&](const DecisionTree& t) { return tree_reads_constrained(t, monotone); });
}

bool monotone_order_reaches(const DecisionTree& t, std::span<const int8_t> monotone) {
  const std::size_t n = t.split_features.size();
  if (n == 0 || !any_monotone(monotone) || !readable(t)) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (!is_leaf(t, i)) {
      if (split_order(t, i, monotone, true) != 0) return true;
      continue;
    }
    if (term_reads_constrained(t, i, monotone)) return true;
  }
  return false;
}

namespace {

// Whether v lies outside b by more than the rounding room.
bool outside(double v, const ValueBounds& b, double room) {
  return v < b.lo - room || v > b.hi + room;
}

// Whether holding the tree to `bounds` would move any value, cell or term (the cap moves only what
// the bounds do).
bool moves_anything(const DecisionTree& t, const SubtreeOutputs& o,
                    std::span<const ValueBounds> bounds) {
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    const ValueBounds& b = bounds[i];
    if (!b.bounded()) continue;
    const double room = slack(o.scale[i]);
    if (const CatLookup* table = is_leaf(t, i) ? table_of(t, i) : nullptr) {
      if (outside(table->default_value, b, room) || outside(t.values[i], b, room)) return true;
      for (const double v : table->bin_values) {
        if (outside(v, b, room)) return true;
      }
      continue;
    }
    const double v = t.values[i];
    if (std::isnan(v)) continue;
    if (v + o.term_lo[i] < b.lo - room || v + o.term_hi[i] > b.hi + room) return true;
  }
  return false;
}

// What the training rows reaching each leaf with terms get from it: their count, the mean of
// their outputs and the mean squared distance from it; and, as `seen`, every subtree's outputs
// with such a leaf's range over its rows in place of its terms' range over every code.
struct RowView {
  SubtreeOutputs seen;
  std::vector<std::size_t> count;
  std::vector<double> mean, spread;
};

// Whether `binned` holds training rows the tree can route and its terms can read: every feature a
// split or a term reads lies in the matrix, and no node routes by the running margin.
bool rows_readable(const DecisionTree& t, const BinnedData& b) {
  if (b.n_rows == 0 || !has_all_code_columns(b)) return false;
  const auto in_matrix = [&](uint32_t f) { return f == kNoFeature || f < b.n_features; };
  bool readable_terms = true;
  for (std::size_t i = 0; i < t.split_features.size(); ++i) {
    if (is_leaf(t, i)) {
      for_each_term(t, i, [&](double slope, uint32_t fa, uint32_t fb, bool) {
        readable_terms = readable_terms && (slope == 0.0 || (in_matrix(fa) && in_matrix(fb)));
      });
      continue;
    }
    if (!in_matrix(t.split_features[i])) return false;  // margin nodes included
    if (i < t.cat_pair_feat2.size() && !in_matrix(t.cat_pair_feat2[i])) return false;
    if (i < t.is_oblique_split.size() && t.is_oblique_split[i]) {
      for (std::size_t k = 2 * i; k < 2 * i + 2 && k < t.oblique_features.size(); ++k) {
        if (!in_matrix(t.oblique_features[k])) return false;
      }
    }
  }
  return readable_terms;
}

RowView training_outputs(const DecisionTree& t, const BinnedData& binned,
                         const SubtreeOutputs& o) {
  const std::size_t n = t.split_features.size();
  RowView view;
  view.seen = o;
  view.count.assign(n, 0);
  view.mean.assign(n, 0.0);
  view.spread.assign(n, 0.0);
  std::vector<uint32_t> all(static_cast<std::size_t>(binned.n_rows));
  for (std::size_t r = 0; r < all.size(); ++r) all[r] = static_cast<uint32_t>(r);
  const NodeRows grouped = group_rows_by_leaf(t, binned, all, all.size());
  SubtreeOutputs& seen = view.seen;
  for (std::size_t i = n; i-- > 0;) {
    if (!is_leaf(t, i)) {
      span_children(t, i, seen);
      continue;
    }
    const std::span<const uint32_t> rows = grouped.of(i);
    if (rows.empty() || table_of(t, i) != nullptr || !carries_terms(t, i)) continue;
    // One pass in row order (Welford): the figures do not depend on the thread count.
    double lo = 0.0, hi = 0.0, mean = 0.0, m2 = 0.0;
    std::size_t k = 0;
    for (const uint32_t r : rows) {
      const double out = t.values[i] + training_leaf_excess(t, binned, r, static_cast<uint32_t>(i));
      lo = k == 0 ? out : std::min(lo, out);
      hi = k == 0 ? out : std::max(hi, out);
      ++k;
      const double d = out - mean;
      mean += d / static_cast<double>(k);
      m2 += d * (out - mean);
    }
    if (!std::isfinite(mean) || !std::isfinite(m2)) continue;
    seen.lo[i] = lo;
    seen.hi[i] = hi;
    view.count[i] = k;
    view.mean[i] = mean;
    view.spread[i] = m2 / static_cast<double>(k);
  }
  return view;
}

bool any_leaf_carries_terms(const DecisionTree& t) {
  for (std::size_t i = 0; i < t.split_features.size(); ++i) {
    if (is_leaf(t, i) && table_of(t, i) == nullptr && carries_terms(t, i)) return true;
  }
  return false;
}

// The step cap as bounds: [-cap, cap], or none when cap is not above 0.
ValueBounds cap_bounds(double cap) {
  return cap > 0.0 ? ValueBounds{-cap, cap} : ValueBounds{};
}

bool hold_order(DecisionTree& t, const BinnedData& binned, std::span<const int8_t> monotone,
                bool margin_ordered, double step_cap) {
  const std::size_t n = t.split_features.size();
  if (n == 0 || !any_monotone(monotone) || !readable(t)) return false;
  const ValueBounds cap = cap_bounds(step_cap);
  bool changed = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (is_leaf(t, i)) changed = drop_terms(t, i, monotone, false) || changed;
  }
  const SubtreeOutputs o = subtree_outputs(t, binned);
  std::vector<ValueBounds> bounds = order_bounds(t, monotone, o, margin_ordered, nullptr, cap);
  // A leaf's terms reach, over every code, outputs far from what its own rows get from them
  // (codes its path never lets through, or a slope fitted on a narrow spread of codes). Meeting
  // between those extremes, and moving a leaf by them, would move the leaf's rows by as much:
  // where something must move, the rows' own outputs decide.
  std::optional<RowView> view;
  if (any_leaf_carries_terms(t) && moves_anything(t, o, bounds) &&
      rows_readable(t, binned)) {
    view = training_outputs(t, binned, o);
    bounds = order_bounds(t, monotone, o, margin_ordered, &view->seen, cap);
  }
  // Only what lies outside its node's bounds moves, onto them: a node whose order bounds nothing,
  // and a cell or default within its bounds, keep their values under the step cap as without
  // it (a lookup's cells, which the chain's clamp leaves alone, may lie past the cap). The bounds
  // meet within the cap wherever something moves, so what moves lands within it, or no further
  // out than it was where the bounds lie past the cap. A leaf with terms keeps its value within
  // it, as the chain's clamp does, and its terms carry the rest: the cap bounds neither their
  // slopes nor their outputs there.
  for (std::size_t i = 0; i < n; ++i) {
    const ValueBounds& b = bounds[i];
    if (!b.bounded()) continue;
    const ValueBounds capped = within(b, cap);
    const double room = slack(o.scale[i]);
    if (!is_leaf(t, i)) {
      changed = settle(t.values[i], b, room, cap) || changed;
      continue;
    }
    if (i < t.cat_lookups.size() && t.cat_lookups[i].has_value()) {
      CatLookup& table = *t.cat_lookups[i];
      for (double& v : table.bin_values) changed = settle(v, b, room, cap) || changed;
      changed = settle(table.default_value, b, room, cap) || changed;
      changed = settle(t.values[i], b, room, cap) || changed;
      continue;
    }
    const double tl = o.term_lo[i], th = o.term_hi[i];
    const double v = t.values[i];
    if (std::isnan(v)) continue;
    if (!(v + tl < b.lo - room || v + th > b.hi + room)) continue;
    // Kept, the terms move every output of the leaf by the same step.
    const bool terms_fit = !(th - tl > b.hi - b.lo + room);
    double kept = v;
    if (kept + tl < b.lo - room) kept = b.lo - tl;
    if (kept + th > b.hi + room) kept = b.hi - th;
    // A step that would take the value past the cap drops the terms instead.
    bool drop = !terms_fit || outside(kept, cap, room);
    // The value alone answers where the terms add nothing, at one end of their codes; the
    // leaf's rows lie across them. Kept there, the leaf would step its rows off by up to the
    // terms' span, the same way each round, and the rounds after refit it without end: the
    // value takes the mean output of the leaf's rows instead (without rows, the terms' output
    // at mid-range). Of the two, the one that moves the rows' outputs less in mean square.
    double alone = v + 0.5 * (tl + th);
    if (view && view->count[i] > 0) {
      alone = view->mean[i];
      const double clamped = capped.clamp(alone);
      const double moved_alone = view->spread[i] + (alone - clamped) * (alone - clamped);
      drop = drop || moved_alone < (kept - v) * (kept - v);
    }
    if (drop) {
      changed = drop_terms(t, i, monotone, true) || changed;
      kept = alone;
      if (kept < capped.lo - room) kept = capped.lo;
      if (kept > capped.hi + room) kept = capped.hi;
    }
    kept = within_reach(kept, v, cap);
    if (kept != v) {
      t.values[i] = kept;
      changed = true;
    }
  }
  return changed;
}

// hold_order until it moves nothing. Under the step cap a value may stop short of where its bounds
// ask (within_reach), and what it moved changes the bounds the next hold finds: held once, such a
// tree would be moved again by the hold after the loop, and the evaluation history would part
// from the stored trees. Each pass only moves values toward the cap-limited meeting points; a few
// passes settle it.
bool hold_order_settled(DecisionTree& t, const BinnedData& binned,
                        std::span<const int8_t> monotone, bool margin_ordered, double cap) {
  constexpr int kMaxPasses = 16;
  bool changed = hold_order(t, binned, monotone, margin_ordered, cap);
  if (!(cap > 0.0) || !changed) return changed;
  for (int pass = 1; pass < kMaxPasses; ++pass) {
    if (!hold_order(t, binned, monotone, margin_ordered, cap)) break;
  }
  return true;
}

}  // namespace

bool hold_monotone_order(DecisionTree& t, const BinnedData& binned,
                         std::span<const int8_t> monotone, double cap) {
  return hold_order_settled(t, binned, monotone, true, cap);
}

void hold_every_tree(std::span<DecisionTree> trees, const BinnedData& binned,
                     std::span<const int8_t> monotone, double cap) {
  if (!any_monotone(monotone)) return;
  bool live = false;  // an earlier tree reads a constrained feature
  for (DecisionTree& tree : trees) {
    const bool reads = tree_reads_constrained(tree, monotone);
    // The margin nodes of the first tree that reads a constrained feature read the margins of
    // trees that read none: those move no constrained feature's way, and the loop grew and held
    // the tree without an order on them (its score column took one only after it).
    if (live || reads) hold_order_settled(tree, binned, monotone, live, cap);
    live = live || reads;
  }
}

}  // namespace varnolt
