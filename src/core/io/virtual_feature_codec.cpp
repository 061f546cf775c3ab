// virtual_feature_codec.cpp: `VirtualFeatureDef` in the model file.
#include "io/virtual_feature_codec.hpp"

#include <array>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "io/json_format.hpp"
#include "io/json_values.hpp"
#include "platform/failure.hpp"

namespace varnolt {
namespace {

using namespace json_msg;

// The number of alternatives. `match_virtual_feature_variant` also returns it to mean "no such
// name", since no real tag equals it.
constexpr std::size_t kVariants = std::variant_size_v<VirtualFeatureDef>;

// A pointer to one member of V, of one of the three types a payload field can have. The readers
// and writers below visit it to pick the matching JSON form.
template <class V>
using Member = std::variant<uint32_t V::*, double V::*, std::vector<double> V::*>;
// Ties a file key to the member it fills; the key need not equal the member name.
template <class V>
struct Field {
  std::string_view name;
  Member<V> member;
};

// Fields of each variant with named fields, in declaration order (the file's order).
template <class V>
std::span<const Field<V>> fields_of();

// Specializes `fields_of<V>` over a static array, so the returned span stays valid for the whole
// program. The list order is both the write order and the index `read_record` passes for V.
#define VARNOLT_VARIANT_FIELDS(V, ...)              \
  template <>                                       \
  std::span<const Field<V>> fields_of<V>() {        \
    static const Field<V> fields[] = {__VA_ARGS__}; \
    return fields;                                  \
  }
// Alternatives with named fields only. `Identity` has no specialization because it is written as a
// bare column number, not an object. Note that some keys differ from their members, e.g. "default"
// fills `default_value`.
VARNOLT_VARIANT_FIELDS(Ratio, {"i", &Ratio::i}, {"j", &Ratio::j}, {"eps_floor", &Ratio::eps_floor})
VARNOLT_VARIANT_FIELDS(Diff, {"i", &Diff::i}, {"j", &Diff::j})
VARNOLT_VARIANT_FIELDS(Product, {"i", &Product::i}, {"j", &Product::j})
VARNOLT_VARIANT_FIELDS(HingePos, {"i", &HingePos::i}, {"threshold", &HingePos::threshold})
VARNOLT_VARIANT_FIELDS(HingeNeg, {"i", &HingeNeg::i}, {"threshold", &HingeNeg::threshold})
VARNOLT_VARIANT_FIELDS(GatedAbove, {"gate_i", &GatedAbove::gate_i},
                       {"value_j", &GatedAbove::value_j}, {"threshold", &GatedAbove::threshold})
VARNOLT_VARIANT_FIELDS(GatedBelow, {"gate_i", &GatedBelow::gate_i},
                       {"value_j", &GatedBelow::value_j}, {"threshold", &GatedBelow::threshold})
VARNOLT_VARIANT_FIELDS(CatMeanBy, {"num_i", &CatMeanBy::num_i}, {"cat_j", &CatMeanBy::cat_j},
                       {"levels", &CatMeanBy::levels}, {"values", &CatMeanBy::values},
                       {"default", &CatMeanBy::default_value})
VARNOLT_VARIANT_FIELDS(CatDevBy, {"num_i", &CatDevBy::num_i}, {"cat_j", &CatDevBy::cat_j},
                       {"levels", &CatDevBy::levels}, {"means", &CatDevBy::means},
                       {"default_mean", &CatDevBy::default_mean})
VARNOLT_VARIANT_FIELDS(CatStdBy, {"num_i", &CatStdBy::num_i}, {"cat_j", &CatStdBy::cat_j},
                       {"levels", &CatStdBy::levels}, {"values", &CatStdBy::values},
                       {"default", &CatStdBy::default_value})
VARNOLT_VARIANT_FIELDS(Log1p, {"i", &Log1p::i}, {"shift", &Log1p::shift})
VARNOLT_VARIANT_FIELDS(SqrtAbs, {"i", &SqrtAbs::i})
VARNOLT_VARIANT_FIELDS(Square, {"i", &Square::i})
VARNOLT_VARIANT_FIELDS(Walsh2, {"i", &Walsh2::i}, {"threshold_i", &Walsh2::threshold_i},
                       {"j", &Walsh2::j}, {"threshold_j", &Walsh2::threshold_j})
VARNOLT_VARIANT_FIELDS(Walsh3, {"i", &Walsh3::i}, {"threshold_i", &Walsh3::threshold_i},
                       {"j", &Walsh3::j}, {"threshold_j", &Walsh3::threshold_j}, {"k", &Walsh3::k},
                       {"threshold_k", &Walsh3::threshold_k})
#undef VARNOLT_VARIANT_FIELDS

template <std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> variant_names(std::index_sequence<I...>) {
  // Entry t is alternative t's `kVariant`, so a name's position in this array is its variant tag.
  return {std::string_view(std::variant_alternative_t<I, VirtualFeatureDef>::kVariant)...};
}
constexpr auto kVariantNames = variant_names(std::make_index_sequence<kVariants>{});

// The record shape of a variant's payload, built once per variant.
template <class V>
struct PayloadShape {
  // The record fields copied from `fields_of<V>`, in the same order, so the index `read_record`
  // reports also indexes `fields_of<V>()`.
  std::vector<RecordField> fields;
  std::string expected;
  std::string array_expected;
  RecordShape shape;

  PayloadShape() {
    for (const Field<V>& f : fields_of<V>()) fields.push_back(RecordField{f.name});
    expected = std::string("struct variant VirtualFeatureDef::") + V::kVariant;
    // For a two-field variant this gives "struct variant VirtualFeatureDef::<kVariant> with 2
    // elements"; a one-field variant such as `SqrtAbs` gets the singular "with 1 element".
    array_expected = expected + " with " + std::to_string(fields.size()) +
                     (fields.size() == 1 ? " element" : " elements");
    shape = RecordShape{expected, array_expected, fields};
  }
};

template <class V>
const RecordShape& payload_shape() {
  // A function-local static, built on the first read of that variant; C++ makes its initialization
  // happen once even under concurrent first calls.
  static const PayloadShape<V> shape;
  return shape.shape;
}

template <class V>
V read_payload(JsonReader& r) {
  // Starts from a default V and overwrites each member as its key is read.
  V v;
  const auto fields = fields_of<V>();
  read_record(r, payload_shape<V>(), [&](std::size_t i) {
    // Dispatches on the member pointer's type: `uint32_t` through `read_u32`, `double` through
    // `read_f64`, and a list of doubles through `read_vector`.
    std::visit(
        [&](auto member) {
          using T = std::remove_reference_t<decltype(v.*member)>;
          if constexpr (std::is_same_v<T, uint32_t>) {
            v.*member = read_u32(r);
          } else if constexpr (std::is_same_v<T, double>) {
            v.*member = read_f64(r);
          } else {
            v.*member = read_vector<double>(r, read_f64);
          }
        },
        fields[i].member);
  });
  return v;
}

// The payload after the variant key's colon, for the variant of tag I onward.
template <std::size_t I = 0>
VirtualFeatureDef read_variant_value(JsonReader& r, std::size_t tag) {
  // A compile-time chain that tests one tag per instantiation. For example, tag 2 fails at I = 0
  // and I = 1 and reads alternative 2's payload. A tag at or past `kVariants` reaches
  // `internal_failure`, which `read_virtual_feature_def` avoids by refusing unmatched names first.
  if constexpr (I < kVariants) {
    if (tag != I) return read_variant_value<I + 1>(r, tag);
    using V = std::variant_alternative_t<I, VirtualFeatureDef>;
    // `Identity` is the bare number the writer emits with `w.u64(v.column)`.
    if constexpr (std::is_same_v<V, Identity>) {
      return Identity{read_u32(r)};
    } else {
      return read_payload<V>(r);
    }
  } else {
    internal_failure("virtual feature tag out of range");
  }
}

// Keys in `fields_of<V>` order; `w.value` handles all three member types.
template <class V>
void write_payload(JsonWriter& w, const V& v) {
  w.begin_object();
  for (const Field<V>& f : fields_of<V>()) {
    w.key(f.name);
    std::visit([&](auto member) { w.value(v.*member); }, f.member);
  }
  w.end_object();
}

}  // namespace

// Linear search by exact name; returns `kVariants` when nothing matches.
std::size_t match_virtual_feature_variant(std::string_view name) {
  for (std::size_t t = 0; t < kVariants; ++t) {
    if (kVariantNames[t] == name) return t;
  }
  return kVariants;
}

// Lists every variant name in tag order, each in backticks, separated by ", ".
JsonError unknown_virtual_feature_variant(std::string_view name) {
  std::string message = "unknown variant `" + std::string(name) + "`, expected one of ";
  for (std::size_t t = 0; t < kVariants; ++t) {
    if (t > 0) message += ", ";
    message += '`';
    message += kVariantNames[t];
    message += '`';
  }
  return JsonError(std::move(message));
}

// An object with exactly one key, the variant's name. Its value is the column number for
// `Identity` and a payload object for every other alternative.
void write_virtual_feature_def(JsonWriter& w, const VirtualFeatureDef& def) {
  w.begin_object();
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        w.key(V::kVariant);
        if constexpr (std::is_same_v<V, Identity>) {
          w.u64(v.column);
        } else {
          write_payload(w, v);
        }
      },
      def);
  w.end_object();
}

void write_virtual_feature_defs(JsonWriter& w, const std::vector<VirtualFeatureDef>& defs) {
  w.begin_array();
  for (const VirtualFeatureDef& def : defs) write_virtual_feature_def(w, def);
  w.end_array();
}

// Expects to sit inside an already entered object, at its first key. The checks run in order: end
// of input, an empty object, then a key that is not a string. An unknown name is passed to
// `r.complete` before it is thrown.
VirtualFeatureDef read_virtual_feature_def(JsonReader& r) {
  const int c = r.peek();
  if (c == -1) r.fail_next(kEofObject);
  if (c == '}') r.fail_next(kExpectedValue);
  if (c != '"') r.fail_next(kKeyMustBeString);
  const std::string_view name = r.read_string();
  const std::size_t tag = match_virtual_feature_variant(name);
  if (tag == kVariants) {
    JsonError error = unknown_virtual_feature_variant(name);
    r.complete(error);
    throw error;
  }
  r.expect_colon();
  return read_variant_value(r, tag);
}

// Each element must be an object holding one variant key. A bare string is refused: an unknown
// name gets the unknown-variant message, tag 0 the newtype message, and any other tag the struct
// message. Any other value is refused as not a value.
std::vector<VirtualFeatureDef> read_virtual_feature_defs(JsonReader& r) {
  std::vector<VirtualFeatureDef> out;
  read_list(r, [&] {
    const int c = r.peek();
    if (c == '{') {
      // Enter the object; the closing brace is left for `r.advance()` after the callback.
      r.enter();
      json_detail::inside_container(r, '}', [&] {
        out.push_back(read_virtual_feature_def(r));
        // One variant key per element: anything but the closing brace is refused.
        const int end = r.peek();
        if (end == -1) r.fail_next(kEofObject);
        if (end != '}') r.fail_next(kExpectedValue);
      });
      r.advance();  // the closing brace
    } else if (c == '"') {
      const std::string_view name = r.read_string();
      const std::size_t tag = match_virtual_feature_variant(name);
      JsonError error =
          tag == kVariants
              ? unknown_virtual_feature_variant(name)
              : JsonError(tag == 0 ? "invalid type: unit variant, expected newtype variant"
                                   : "invalid type: unit variant, expected struct variant");
      r.complete(error);
      throw error;
    } else {
      r.fail_next(kExpectedValue);
    }
  });
  return out;
}

}  // namespace varnolt
