// tree_codec.cpp: `DecisionTree` and `CatLookup` in the model file.
#include "io/tree_codec.hpp"

#include "io/json_values.hpp"

namespace varnolt {
namespace {

// Key names of a `CatLookup` in write order. The index that `read_record` hands the callback in
// `read_cat_lookup` matches these positions, so cases 0 to 8 there must keep this order.
constexpr RecordField kCatLookupFields[] = {
    {"feature"},    {"feature2"},      {"feature3"},    {"bin_values"},    {"default_value"},
    {"is_numeric"}, {"n_coarse_bins"}, {"pair_stride"}, {"triple_stride"},
};
// The two texts are what a read reports it expected: the first for object form, the second for
// array form, whose element count matches the nine fields above.
constexpr RecordShape kCatLookupShape{"struct CatLookup", "struct CatLookup with 9 elements",
                                      kCatLookupFields};

// Position in this table is the case number in `read_decision_tree`, 0 to 28. `unseen_goes_left`
// is the only entry flagged `true`; it is the last and the only one the writer may leave out.
constexpr RecordField kTreeFields[] = {
    {"split_features"},
    {"split_bins"},
    {"values"},
    {"left_children"},
    {"right_children"},
    {"missing_goes_left"},
    {"is_oblique_split"},
    {"is_cat_split"},
    {"cat_left_masks"},
    {"oblique_features"},
    {"oblique_weights"},
    {"oblique_thresholds"},
    {"cat_lookups"},
    {"ramp_slopes"},
    {"ramp_features"},
    {"ramp_k"},
    {"leaf_pair_slopes"},
    {"leaf_pair_features"},
    {"quad_slopes"},
    {"quad_pairs"},
    {"quad_n_interactions"},
    {"node_h_sum"},
    {"node_count"},
    {"cat_pair_feat2"},
    {"cat_pair_bucket_map_a"},
    {"cat_pair_bucket_map_b"},
    {"cat_pair_cell_mask"},
    {"cat_pair_k_buckets"},
    // Absent from files written before unseen categories had a side of their own.
    {"unseen_goes_left", true},
};
constexpr RecordShape kTreeShape{"struct DecisionTree", "struct DecisionTree with 28 elements",
                                 kTreeFields};

// A JSON array of booleans, pushed one element at a time in file order. An empty array gives an
// empty vector.
std::vector<bool> read_bool_list(JsonReader& r) {
  std::vector<bool> out;
  read_list(r, [&] { out.push_back(read_bool(r)); });
  return out;
}

// An array of arrays: one inner vector per outer element, each read with `read_one`. It serves the
// per-node lists `cat_left_masks` and the two pair bucket maps.
template <class T, class ReadOne>
std::vector<std::vector<T>> read_nested(JsonReader& r, ReadOne&& read_one) {
  std::vector<std::vector<T>> out;
  read_list(r, [&] { out.push_back(read_vector<T>(r, read_one)); });
  return out;
}

}  // namespace

// The keys match `kCatLookupFields` name for name and in order, so `read_cat_lookup` accepts what
// this writes. Feature ids go out through `u64` but are read back with `read_u32`.
void write_cat_lookup(JsonWriter& w, const CatLookup& c) {
  w.begin_object();
  w.key("feature");
  w.u64(c.feature);
  w.key("feature2");
  w.u64(c.feature2);
  w.key("feature3");
  w.u64(c.feature3);
  w.key("bin_values");
  w.value(c.bin_values);
  w.key("default_value");
  w.f64(c.default_value);
  w.key("is_numeric");
  w.boolean(c.is_numeric);
  w.key("n_coarse_bins");
  w.u64(c.n_coarse_bins);
  w.key("pair_stride");
  w.u64(c.pair_stride);
  w.key("triple_stride");
  w.u64(c.triple_stride);
  w.end_object();
}

// Writes the 28 keys in the order of `kTreeFields`, then `unseen_goes_left` only when the tree has
// entries for it. No lengths are compared here: a tree is written exactly as it stands.
void write_decision_tree(JsonWriter& w, const DecisionTree& t) {
  w.begin_object();
  w.key("split_features");
  w.value(t.split_features);
  w.key("split_bins");
  w.value(t.split_bins);
  w.key("values");
  w.value(t.values);
  w.key("left_children");
  w.value(t.left_children);
  w.key("right_children");
  w.value(t.right_children);
  w.key("missing_goes_left");
  w.value(t.missing_goes_left);
  w.key("is_oblique_split");
  w.value(t.is_oblique_split);
  w.key("is_cat_split");
  w.value(t.is_cat_split);
  w.key("cat_left_masks");
  w.value(t.cat_left_masks);
  w.key("oblique_features");
  w.value(t.oblique_features);
  w.key("oblique_weights");
  w.value(t.oblique_weights);
  w.key("oblique_thresholds");
  w.value(t.oblique_thresholds);
  w.key("cat_lookups");
  w.begin_array();
  // One element per entry, null where a node has no table. Element i stays node i's lookup, which
  // `lookups()` in `tree_check.cpp` relies on when it names "node i".
  for (const std::optional<CatLookup>& c : t.cat_lookups) {
    if (c) {
      write_cat_lookup(w, *c);
    } else {
      w.null();
    }
  }
  w.end_array();
  w.key("ramp_slopes");
  w.value(t.ramp_slopes);
  w.key("ramp_features");
  w.value(t.ramp_features);
  w.key("ramp_k");
  w.u64(t.ramp_k);
  w.key("leaf_pair_slopes");
  w.value(t.leaf_pair_slopes);
  w.key("leaf_pair_features");
  w.value(t.leaf_pair_features);
  w.key("quad_slopes");
  w.value(t.quad_slopes);
  w.key("quad_pairs");
  w.value(t.quad_pairs);
  w.key("quad_n_interactions");
  w.u64(t.quad_n_interactions);
  w.key("node_h_sum");
  w.value(t.node_h_sum);
  w.key("node_count");
  w.value(t.node_count);
  w.key("cat_pair_feat2");
  w.value(t.cat_pair_feat2);
  w.key("cat_pair_bucket_map_a");
  w.value(t.cat_pair_bucket_map_a);
  w.key("cat_pair_bucket_map_b");
  w.value(t.cat_pair_bucket_map_b);
  w.key("cat_pair_cell_mask");
  w.value(t.cat_pair_cell_mask);
  w.key("cat_pair_k_buckets");
  w.value(t.cat_pair_k_buckets);
  // Only a tree with categorical splits records unseen sides; the others keep the older form.
  if (!t.unseen_goes_left.empty()) {
    w.key("unseen_goes_left");
    w.value(t.unseen_goes_left);
  }
  w.end_object();
}

// Trees keep their list order, so a reader's tree index equals the writer's.
void write_decision_trees(JsonWriter& w, const std::vector<DecisionTree>& trees) {
  w.begin_array();
  for (const DecisionTree& t : trees) write_decision_tree(w, t);
  w.end_array();
}

// Each case overwrites one member as its key is read. A member whose key is never read keeps the
// value of a default-constructed `CatLookup`.
CatLookup read_cat_lookup(JsonReader& r) {
  CatLookup c;
  read_record(r, kCatLookupShape, [&](std::size_t i) {
    switch (i) {
      case 0:
        c.feature = read_u32(r);
        break;
      case 1:
        c.feature2 = read_u32(r);
        break;
      case 2:
        c.feature3 = read_u32(r);
        break;
      case 3:
        c.bin_values = read_vector<double>(r, read_f64);
        break;
      case 4:
        c.default_value = read_f64(r);
        break;
      case 5:
        c.is_numeric = read_bool(r);
        break;
      case 6:
        c.n_coarse_bins = read_usize(r);
        break;
      case 7:
        c.pair_stride = read_usize(r);
        break;
      case 8:
        c.triple_stride = read_usize(r);
        break;
    }
  });
  return c;
}

// A null element becomes an empty optional through `read_optional`, mirroring the writer's
// `w.null()`, so node positions survive a round trip.
std::vector<std::optional<CatLookup>> read_cat_lookups(JsonReader& r) {
  std::vector<std::optional<CatLookup>> out;
  read_list(r, [&] { out.push_back(read_optional<CatLookup>(r, read_cat_lookup)); });
  return out;
}

// Fields are filled independently, so arrays of disagreeing lengths, bad links or out-of-range
// features load without complaint. Those rules are left to `check_tree`.
DecisionTree read_decision_tree(JsonReader& r) {
  DecisionTree t;
  read_record(r, kTreeShape, [&](std::size_t i) {
    switch (i) {
      case 0:
        t.split_features = read_vector<uint32_t>(r, read_u32);
        break;
      case 1:
        t.split_bins = read_vector<uint16_t>(r, read_u16);
        break;
      case 2:
        t.values = read_vector<double>(r, read_f64);
        break;
      case 3:
        t.left_children = read_vector<uint32_t>(r, read_u32);
        break;
      case 4:
        t.right_children = read_vector<uint32_t>(r, read_u32);
        break;
      case 5:
        t.missing_goes_left = read_bool_list(r);
        break;
      case 6:
        t.is_oblique_split = read_bool_list(r);
        break;
      case 7:
        t.is_cat_split = read_bool_list(r);
        break;
      case 8:
        // Per node, a list of 64-bit words; the outer length is one entry per node, as
        // `per_node_lengths` demands.
        t.cat_left_masks = read_nested<uint64_t>(r, read_u64);
        break;
      case 9:
        t.oblique_features = read_vector<uint32_t>(r, read_u32);
        break;
      case 10:
        t.oblique_weights = read_vector<float>(r, read_f32);
        break;
      case 11:
        t.oblique_thresholds = read_vector<float>(r, read_f32);
        break;
      case 12:
        t.cat_lookups = read_cat_lookups(r);
        break;
      case 13:
        t.ramp_slopes = read_vector<double>(r, read_f64);
        break;
      case 14:
        t.ramp_features = read_vector<uint32_t>(r, read_u32);
        break;
      case 15:
        t.ramp_k = read_usize(r);
        break;
      case 16:
        t.leaf_pair_slopes = read_vector<double>(r, read_f64);
        break;
      case 17:
        t.leaf_pair_features = read_vector<uint32_t>(r, read_u32);
        break;
      case 18:
        t.quad_slopes = read_vector<double>(r, read_f64);
        break;
      case 19:
        t.quad_pairs = read_vector<std::pair<std::size_t, std::size_t>>(r, read_usize_pair);
        break;
      case 20:
        t.quad_n_interactions = read_usize(r);
        break;
      case 21:
        t.node_h_sum = read_vector<double>(r, read_f64);
        break;
      case 22:
        t.node_count = read_vector<uint32_t>(r, read_u32);
        break;
      case 23:
        t.cat_pair_feat2 = read_vector<uint32_t>(r, read_u32);
        break;
      case 24:
        // Bucket numbers are one byte per category code. `pair_cells` later requires side a's
        // entries below 64 / k and side b's below k, e.g. below 8 and 8 for k = 8.
        t.cat_pair_bucket_map_a = read_nested<uint8_t>(r, read_u8);
        break;
      case 25:
        t.cat_pair_bucket_map_b = read_nested<uint8_t>(r, read_u8);
        break;
      case 26:
        t.cat_pair_cell_mask = read_vector<uint64_t>(r, read_u64);
        break;
      case 27:
        t.cat_pair_k_buckets = read_vector<uint8_t>(r, read_u8);
        break;
      // Reached only when the file has the key. Otherwise `t.unseen_goes_left` keeps
      // `DecisionTree`'s default, which is what the writer's omission of an empty list reproduces.
      case 28:
        t.unseen_goes_left = read_bool_list(r);
        break;
    }
  });
  return t;
}

// One tree per array element, in file order; an empty array gives no trees.
std::vector<DecisionTree> read_decision_trees(JsonReader& r) {
  std::vector<DecisionTree> out;
  read_list(r, [&] { out.push_back(read_decision_tree(r)); });
  return out;
}

}  // namespace varnolt
