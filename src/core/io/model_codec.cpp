// model_codec.cpp: the 230 keys of the model record, driven by the record's own field list.
#include "io/model_codec.hpp"

#include <array>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "io/binned_codec.hpp"
#include "io/json_values.hpp"
#include "io/tree_codec.hpp"
#include "options/field_table.hpp"
#include "platform/failure.hpp"

namespace varnolt {
namespace {

// Keys that the object form may leave out. Everything else, `binned` included in the array form,
// must be given.
constexpr std::array<std::string_view, 39> kOptionalKeys = {
    "vertical_init",
    "vertical_init_cycles",
    "vertical_prior",
    "verbose",
    "split_audit_fraction",
    "cat_prototype_bins",
    "cat_audit_strength",
    "split_contrast_penalty",
    "signal_gate",
    "supervised_bins",
    "fold_ordered",
    "cat_fold_evidence",
    "cfe_folds",
    "cfe_max_pairs",
    "cfe_max_triples",
    "cfe_max_quads",
    "cfe_dual_prior",
    "cfe_smooth",
    "cfe_counter",
    "cfe_aggmax",
    "cfe_demote_raw",
    "cfe_demote_min_card",
    "cfe_tuples",
    "cfe_tables",
    "cfe_prior",
    "cfe_residual_rounds",
    "cfe_resid_tables",
    "cfe_resid_prior",
    "cfe_n_out",
    "main_effect_interval",
    "main_effect_depth",
    "multiclass_pair_sequence",
    "residual_focus_alpha",
    "residual_focus_max_scale",
    "residual_focus_mode",
    "residual_focus_hessian_mode",
    "residual_focus_redescend_tau",
    "ordered_ctr_priors",
    "binned",
};

// Walks kModelFields comparing names and returns the matching field's declaration index. A name
// that matches no field gives kFieldCount, one past the last index, which the static_assert below
// tests for. Because it is constexpr, it can also produce the case labels of read_model_field.
constexpr std::size_t field_index(std::string_view name) {
  for (const FieldInfo& f : kModelFields) {
    if (f.name == name) return f.index;
  }
  return kFieldCount;
}

// A linear search over the 39 optional keys. It runs at compile time when the field tables are
// built, and at run time in model_with_absent_defaults.
constexpr bool is_optional_key(std::string_view name) {
  for (std::string_view k : kOptionalKeys) {
    if (k == name) return true;
  }
  return false;
}

// A misspelt entry in kOptionalKeys would otherwise match no field and leave the key it meant
// required, so the build is stopped instead.
static_assert([] {
  for (std::string_view k : kOptionalKeys) {
    if (field_index(k) == kFieldCount) return false;
  }
  return true;
}(), "every optional key names a field of the record");

// `binned` is the one field whose optionality depends on the shape, so its index is fixed here for
// make_record_fields.
constexpr std::size_t kBinnedIndex = field_index("binned");
static_assert(kBinnedIndex < kFieldCount);

// The two shapes differ only in `binned`: the object form reads an absent `binned` as no binned
// data, the array form must carry it.
constexpr std::array<RecordField, kFieldCount> make_record_fields(bool array_form) {
  std::array<RecordField, kFieldCount> out{};
  for (const FieldInfo& f : kModelFields) {
    // Worked example: `verbose` is optional in both shapes. For `binned` in the object shape the
    // value is true && !(false && …) = true. In the array shape it is true && !(true && true) =
    // false, so it becomes required.
    out[f.index] = RecordField{f.name, is_optional_key(f.name) &&
                                           !(array_form && f.index == kBinnedIndex)};
  }
  return out;
}

// kObjectFields also answers model_field_is_optional.
constexpr std::array<RecordField, kFieldCount> kObjectFields = make_record_fields(false);
constexpr std::array<RecordField, kFieldCount> kArrayFields = make_record_fields(true);

// Both shapes carry the same type name and length message. They differ only in whether `binned`
// may be left out.
constexpr RecordShape kObjectShape{"struct VarnoltModel", "struct VarnoltModel with 230 elements",
                                   kObjectFields};
constexpr RecordShape kArrayShape{"struct VarnoltModel", "struct VarnoltModel with 230 elements",
                                  kArrayFields};

// Every uint64 of the record is a machine-word count ("usize" in messages) except `seed` and the
// words of `tree_in_sample`, which are plain 64-bit values ("u64").
constexpr bool plain_u64_field(std::string_view name) {
  // The name check covers every element of the `tree_in_sample` list too, because read_field_value
  // passes the same word reader into its list readers.
  return name == "seed" || name == "tree_in_sample";
}

// --- writing ---

void write_cfe_tables(JsonWriter& w, const CfeTables& tables) {
  // Each table becomes one JSON object. Its keys are the decimal text of the integer entry keys,
  // taken in the order entries_by_key yields them, and each value is the pair [count, sums].
  w.begin_array();
  for (const CfeTable& t : tables) {
    w.begin_object();
    for (const auto* e : entries_by_key(t.entries)) {
      w.key(std::to_string(e->first));
      w.begin_array();
      w.f64(e->second.count);
      w.value(e->second.sums);
      w.end_array();
    }
    w.end_object();
  }
  w.end_array();
}

// Four composite types have their own writers. Every other field type relies on a
// JsonWriter::value overload existing for it.
template <class T>
void write_field_value(JsonWriter& w, const T& value) {
  if constexpr (std::is_same_v<T, CfeTables>) {
    write_cfe_tables(w, value);
  } else if constexpr (std::is_same_v<T, DecisionTrees>) {
    write_decision_trees(w, value);
  } else if constexpr (std::is_same_v<T, std::optional<BinnedData>>) {
    write_optional_binned_data(w, value);
  } else if constexpr (std::is_same_v<T, VerticalPrior>) {
    write_vertical_prior(w, value);
  } else {
    w.value(value);
  }
}

// --- reading ---

CfeTable read_cfe_table(JsonReader& r) {
  CfeTable table;
  // read_table calls this once per key. Because of insert_or_assign, a key that appears twice in
  // the text keeps its last value.
  read_table(r, [&](int64_t key) {
    CfeEntry entry;
    // Element 0 of the two-element tuple is the count and element 1 is the sums list, mirroring
    // the order write_cfe_tables uses.
    read_tuple(r, 2, [&](std::size_t i) {
      if (i == 0) {
        entry.count = read_f64(r);
      } else {
        entry.sums = read_vector<double>(r, read_f64);
      }
    });
    table.entries.insert_or_assign(key, std::move(entry));
  });
  return table;
}

template <class T>
void read_field_value(JsonReader& r, T& out, std::string_view name) {
  // The field name decides once whether 64-bit words are checked as plain u64 or as machine-word
  // counts. That choice is then used for scalars, lists and lists of lists alike.
  const bool plain = plain_u64_field(name);
  const auto read_word = [plain](JsonReader& in) { return plain ? read_u64(in) : read_usize(in); };
  if constexpr (std::is_same_v<T, double>) {
    out = read_f64(r);
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    out = read_word(r);
  } else if constexpr (std::is_same_v<T, uint8_t>) {
    out = read_u8(r);
  } else if constexpr (std::is_same_v<T, bool>) {
    out = read_bool(r);
  } else if constexpr (std::is_same_v<T, std::string>) {
    out = read_text(r);
  } else if constexpr (std::is_same_v<T, FloatList>) {
    out = read_vector<double>(r, read_f64);
  } else if constexpr (std::is_same_v<T, BoolList>) {
    out = read_vector<bool>(r, read_bool);
  } else if constexpr (std::is_same_v<T, Int8List>) {
    out = read_vector<int8_t>(r, read_i8);
  } else if constexpr (std::is_same_v<T, UInt32List>) {
    out = read_vector<uint32_t>(r, read_u32);
  } else if constexpr (std::is_same_v<T, UInt64List>) {
    out = read_vector<uint64_t>(r, read_word);
  } else if constexpr (std::is_same_v<T, UInt64Lists>) {
    out = read_vector<UInt64List>(r, [&](JsonReader& in) {
      return read_vector<uint64_t>(in, read_word);
    });
  } else if constexpr (std::is_same_v<T, FloatLists>) {
    out = read_vector<FloatList>(r, [](JsonReader& in) { return read_vector<double>(in, read_f64); });
  } else if constexpr (std::is_same_v<T, KeyValueMaps>) {
    out = read_vector<KeyValueMap>(r, read_f64_table);
  } else if constexpr (std::is_same_v<T, ColumnPairs>) {
    out = read_vector<ColumnPair>(r, read_usize_pair);
  } else if constexpr (std::is_same_v<T, ColumnTriples>) {
    out = read_vector<ColumnTriple>(r, read_usize_triple);
  } else if constexpr (std::is_same_v<T, CfeTables>) {
    out = read_vector<CfeTable>(r, read_cfe_table);
  } else if constexpr (std::is_same_v<T, DecisionTrees>) {
    out = read_decision_trees(r);
  } else if constexpr (std::is_same_v<T, std::optional<BinnedData>>) {
    out = read_optional_binned_data(r);
  } else if constexpr (std::is_same_v<T, VerticalPrior>) {
    out = read_vertical_prior(r);
  } else {
    // The condition depends on T, so it only fires when a field type with no branch above is
    // instantiated. A new field type therefore needs a branch here before it compiles.
    static_assert(!sizeof(T), "a field type of the model record has no reader");
  }
}

// Reads the value of field `index` into the record: one switch generated from the field list, so
// that each key costs one jump instead of a walk over the 230 fields.
void read_model_field(JsonReader& r, VarnoltModel& m, std::size_t index) {
  // The case labels are constant field_index results, and each case returns as soon as its one
  // field is read.
  switch (index) {
#define VN_READ_OPTION(param, name, ...) \
  case field_index(#name):               \
    read_field_value(r, m.name, #name);  \
    return;
#define VN_READ_STATE(name, ...)        \
  case field_index(#name):              \
    read_field_value(r, m.name, #name); \
    return;
    // Option fields and the three state groups expand the same way. The macro's extra parameters
    // are ignored.
    VARNOLT_MODEL_FIELDS(VN_READ_OPTION, VN_READ_STATE, VN_READ_STATE, VN_READ_STATE)
#undef VN_READ_OPTION
#undef VN_READ_STATE
    default:
      // Reached only for an index that no generated case covers.
      internal_failure("model record field " + std::to_string(index) + " does not exist");
  }
}

}  // namespace

bool model_field_is_optional(std::size_t index) {
  // The bounds test comes first, so an out-of-range index gives false instead of reading past the
  // table.
  return index < kFieldCount && kObjectFields[index].optional;
}

VarnoltModel model_with_absent_defaults() {
  VarnoltModel m;
  for_each_field(m, [](const FieldInfo& info, auto& field) {
    using T = std::remove_reference_t<decltype(field)>;
    // Only the optional fields are reset to their zero value: `binned` becomes empty, numbers
    // become 0 and flags become false.
    if (is_optional_key(info.name)) field = T{};
  });
  // These two flags default to true when absent. They must be set after the loop, which has just
  // cleared them.
  m.cfe_counter = true;
  m.cfe_aggmax = true;
  return m;
}

void write_model_record(JsonWriter& w, const VarnoltModel& model) {
  w.begin_object();
  // Every field is written, optional or not, so the object form always carries all 230 keys.
  for_each_field(model, [&](const FieldInfo& info, const auto& field) {
    w.key(info.name);
    write_field_value(w, field);
  });
  w.end_object();
}

VarnoltModel read_model_record_value(JsonReader& r) {
  // A leading '[' selects the array shape. Anything else is given to the object shape, and
  // read_record reports a value that is neither.
  const RecordShape& shape = r.peek() == '[' ? kArrayShape : kObjectShape;
  // Starting from the absent defaults means that every optional key the text leaves out already
  // holds its file default. Each key that is read overwrites its field.
  VarnoltModel m = model_with_absent_defaults();
  read_record(r, shape, [&](std::size_t i) { read_model_field(r, m, i); });
  return m;
}

}  // namespace varnolt
