// binned_codec.cpp: `BinnedData` and `VerticalPrior` in the model file.
#include "io/binned_codec.hpp"

#include <algorithm>
#include <type_traits>

#include "io/json_values.hpp"
#include "io/virtual_feature_codec.hpp"

namespace varnolt {
namespace {

// Each field's position in this list is the case number that read_binned_data's switch handles, so
// a field added or moved here needs the matching case there; the fields marked true are the ones a
// file may leave out.
constexpr RecordField kBinnedFields[] = {
    {"bin_indices"},
    {"bin_edges"},
    {"n_features"},
    {"n_rows"},
    {"is_categorical"},
    {"feature_has_missing"},
    {"feature_non_missing_count"},
    {"non_missing_offsets"},
    {"non_missing_row_indices"},
    {"non_missing_bin_values"},
    {"cll_hash_bins"},
    {"cll_is_categorical"},
    {"cll_n_bins"},
    {"n_raw_features"},
    {"virtual_first_id"},
    {"virtual_defs"},
    {"split_pessimism"},
    {"cat_prototype_bins"},
    {"cat_audit_strength"},
    {"split_contrast_penalty"},
    {"signal_gate", true},
    // Absent from files written before unseen categories had a code of their own.
    {"codes_unseen_levels", true},
};
constexpr RecordShape kBinnedShape{"struct BinnedData", "struct BinnedData with 21 elements",
                                   kBinnedFields};

// Positions match the cases of read_vertical_prior: 0 mean, 1 edges, 2 effects.
constexpr RecordField kPriorFields[] = {{"mean"}, {"edges"}, {"effects"}};
constexpr RecordShape kPriorShape{"struct VerticalPrior", "struct VerticalPrior with 3 elements",
                                  kPriorFields};

// Builds the list one read_bool per element through read_list.
std::vector<bool> read_bool_list(JsonReader& r) {
  std::vector<bool> out;
  read_list(r, [&] { out.push_back(read_bool(r)); });
  return out;
}

// A list of lists of doubles, each inner list read by read_vector with read_f64; it serves
// bin_edges and the prior's edges and effects.
std::vector<std::vector<double>> read_f64_lists(JsonReader& r) {
  std::vector<std::vector<double>> out;
  read_list(r, [&] { out.push_back(read_vector<double>(r, read_f64)); });
  return out;
}

}  // namespace

// Writes the object form with keys in the order of kBinnedFields; codes_unseen_levels is the one
// key that may be left out.
void write_binned_data(JsonWriter& w, const BinnedData& b) {
  w.begin_object();
  w.key("bin_indices");
  // The file holds every code as a 16-bit column, narrowed columns widened back: column by
  // column as they stand, without a widened copy of the whole matrix.
  if (codes_narrowed(b)) {
    w.begin_array();
    // Feature by feature: all n_rows codes of feature 0, then all of feature 1, and so on,
    // whatever width each column is stored in.
    for (std::size_t f = 0; f < b.n_features; ++f) {
      with_code_column(b, f, [&](const auto* codes) {
        using Code = std::remove_cvref_t<decltype(*codes)>;
        for (std::size_t r = 0; r < b.n_rows; ++r) {
          // A narrowed column's missing marker is mapped back to kMissingCode, so the file reads
          // alike whatever width a column had; any other code fits 16 bits unchanged.
          w.u64(codes[r] == kMissingCodeOf<Code> ? kMissingCode : codes[r]);
        }
      });
    }
    w.end_array();
  } else {
    // Codes that were never narrowed already are the 16-bit list the file holds.
    w.value(b.bin_indices);
  }
  w.key("bin_edges");
  w.value(b.bin_edges);
  w.key("n_features");
  w.u64(b.n_features);
  w.key("n_rows");
  w.u64(b.n_rows);
  w.key("is_categorical");
  w.value(b.is_categorical);
  w.key("feature_has_missing");
  w.value(b.feature_has_missing);
  w.key("feature_non_missing_count");
  w.value(b.feature_non_missing_count);
  w.key("non_missing_offsets");
  w.value(b.non_missing_offsets);
  // Held lists as read; otherwise entry by entry from the codes, without building the lists.
  if (sparse_lists_held(b)) {
    w.key("non_missing_row_indices");
    w.value(b.non_missing_row_indices);
    w.key("non_missing_bin_values");
    w.value(b.non_missing_bin_values);
  } else {
    w.key("non_missing_row_indices");
    w.begin_array();
    // Both lists come from the same walk of each feature's entries, so entry k of the row list
    // pairs with entry k of the code list.
    for (std::size_t f = 0; f < b.n_features; ++f) {
      for_each_sparse_entry(b, f, [&](uint32_t row, uint16_t) { w.u64(row); });
    }
    w.end_array();
    w.key("non_missing_bin_values");
    w.begin_array();
    // The second pass visits the same entries in the same order as the first, writing their codes.
    for (std::size_t f = 0; f < b.n_features; ++f) {
      for_each_sparse_entry(b, f, [&](uint32_t, uint16_t code) { w.u64(code); });
    }
    w.end_array();
  }
  // Entry by entry: the columns without codes are written as the zeros they read as, without
  // building the whole list.
  w.key("cll_hash_bins");
  w.begin_array();
  b.cll_hash_bins.for_each_stored([&](uint16_t code) { w.u64(code); });
  w.end_array();
  w.key("cll_is_categorical");
  w.value(b.cll_is_categorical);
  w.key("cll_n_bins");
  w.value(b.cll_n_bins);
  w.key("n_raw_features");
  w.u64(b.n_raw_features);
  w.key("virtual_first_id");
  w.u64(b.virtual_first_id);
  w.key("virtual_defs");
  write_virtual_feature_defs(w, b.virtual_defs);
  w.key("split_pessimism");
  w.f64(b.split_pessimism);
  w.key("cat_prototype_bins");
  w.u64(b.cat_prototype_bins);
  w.key("cat_audit_strength");
  w.f64(b.cat_audit_strength);
  w.key("split_contrast_penalty");
  w.f64(b.split_contrast_penalty);
  w.key("signal_gate");
  w.f64(b.signal_gate);
  // The flag changes only how categorical features code: a matrix without one keeps the older
  // form.
  if (b.codes_unseen_levels &&
      std::find(b.is_categorical.begin(), b.is_categorical.end(), true) != b.is_categorical.end()) {
    w.key("codes_unseen_levels");
    w.boolean(true);
  }
  w.end_object();
}

// An absent matrix is written as JSON null, which read_optional_binned_data turns back into no
// value.
void write_optional_binned_data(JsonWriter& w, const std::optional<BinnedData>& binned) {
  if (binned) {
    write_binned_data(w, *binned);
  } else {
    w.null();
  }
}

// Keys in kPriorFields order.
void write_vertical_prior(JsonWriter& w, const VerticalPrior& p) {
  w.begin_object();
  w.key("mean");
  w.f64(p.mean);
  w.key("edges");
  w.value(p.edges);
  w.key("effects");
  w.value(p.effects);
  w.end_object();
}

BinnedData read_binned_data(JsonReader& r) {
  BinnedData b;
  std::vector<uint16_t> lookup_codes;  // columned once n_rows is known (fields come in any order)
  // read_record passes each field's index in kBinnedFields; a field left out never reaches the
  // switch and keeps its value from the default-constructed b.
  read_record(r, kBinnedShape, [&](std::size_t i) {
    switch (i) {
      case 0:
        b.bin_indices = read_vector<uint16_t>(r, read_u16);
        break;
      case 1:
        b.bin_edges = read_f64_lists(r);
        break;
      case 2:
        b.n_features = read_usize(r);
        break;
      case 3:
        b.n_rows = read_usize(r);
        break;
      case 4:
        b.is_categorical = read_bool_list(r);
        break;
      case 5:
        b.feature_has_missing = read_bool_list(r);
        break;
      case 6:
        b.feature_non_missing_count = read_vector<uint32_t>(r, read_u32);
        break;
      case 7:
        b.non_missing_offsets = read_vector<uint64_t>(r, read_usize);
        break;
      case 8:
        b.non_missing_row_indices = read_vector<uint32_t>(r, read_u32);
        break;
      case 9:
        b.non_missing_bin_values = read_vector<uint16_t>(r, read_u16);
        break;
      case 10:
        // Held aside rather than stored, because building LookupCodes needs n_rows, which may come
        // later in the file.
        lookup_codes = read_vector<uint16_t>(r, read_u16);
        break;
      case 11:
        b.cll_is_categorical = read_bool_list(r);
        break;
      case 12:
        b.cll_n_bins = read_vector<uint64_t>(r, read_usize);
        break;
      case 13:
        b.n_raw_features = read_usize(r);
        break;
      case 14:
        b.virtual_first_id = read_usize(r);
        break;
      case 15:
        b.virtual_defs = read_virtual_feature_defs(r);
        break;
      case 16:
        b.split_pessimism = read_f64(r);
        break;
      case 17:
        b.cat_prototype_bins = read_usize(r);
        break;
      case 18:
        b.cat_audit_strength = read_f64(r);
        break;
      case 19:
        b.split_contrast_penalty = read_f64(r);
        break;
      // Optional: a file without it keeps the default signal_gate.
      case 20:
        b.signal_gate = read_f64(r);
        break;
      // Optional: a file without it keeps the default flag, and write_binned_data omits it unless
      // it is set and some feature is categorical.
      case 21:
        b.codes_unseen_levels = read_bool(r);
        break;
    }
  });
  // Built only after every field is read, so n_rows is final whichever order the keys came in.
  b.cll_hash_bins = LookupCodes(lookup_codes, b.n_rows);
  return b;
}

std::optional<BinnedData> read_optional_binned_data(JsonReader& r) {
  return read_optional<BinnedData>(r, read_binned_data);
}

VerticalPrior read_vertical_prior(JsonReader& r) {
  VerticalPrior p;
  // All three fields are required, so the switch fills mean, edges and effects by index 0 to 2.
  read_record(r, kPriorShape, [&](std::size_t i) {
    switch (i) {
      case 0:
        p.mean = read_f64(r);
        break;
      case 1:
        p.edges = read_f64_lists(r);
        break;
      case 2:
        p.effects = read_f64_lists(r);
        break;
    }
  });
  return p;
}

}  // namespace varnolt
