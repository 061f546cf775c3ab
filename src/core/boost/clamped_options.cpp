// clamped_options.cpp: apply the option clamps for the length of a training run, then put the
// stored values back.
#include "boost/clamped_options.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <type_traits>

#include "options/construction.hpp"
#include "options/field_table.hpp"
#include "options/model.hpp"

namespace varnolt {
namespace {

template <class T>
bool same_value(T a, T b) {
  if constexpr (std::is_floating_point_v<T>) {
    if (std::isnan(a) && std::isnan(b)) return true;
  }
  return a == b;
}

// The run writes this option as a result (the soft-leaf bandwidth search): never restore it.
constexpr std::string_view kWrittenByRun = "soft_predict_bandwidth";

}  // namespace

ClampedOptionsScope::ClampedOptionsScope(VarnoltModel& model) : model_(model) {
  for_each_field(model_, [&](const FieldInfo& info, auto& field) {
    using T = std::remove_cvref_t<decltype(field)>;
    if constexpr (std::is_same_v<T, double> || std::is_same_v<T, uint64_t> ||
                  std::is_same_v<T, uint8_t>) {
      if (info.kind != FieldKind::Option || info.rule.kind == RuleKind::None) return;
      if (info.name == kWrittenByRun) return;
      const T clamped = apply_rule(info.rule, field);
      if (same_value(clamped, field)) return;
      saved_.push_back(Saved{info.index, field, clamped});
      field = clamped;
    }
  });
  std::vector<int8_t>& monotone = model_.monotone_constraints;
  const auto is_sign = [](int8_t m) { return m >= -1 && m <= 1; };
  if (!std::all_of(monotone.begin(), monotone.end(), is_sign)) {
    stored_monotone_ = monotone;
    for (int8_t& m : monotone) m = static_cast<int8_t>((m > 0) - (m < 0));
  }
}

ClampedOptionsScope::~ClampedOptionsScope() {
  for (const Saved& s : saved_) {
    visit_field(model_, s.field, [&](const FieldInfo&, auto& field) {
      using T = std::remove_cvref_t<decltype(field)>;
      if constexpr (std::is_same_v<T, double> || std::is_same_v<T, uint64_t> ||
                    std::is_same_v<T, uint8_t>) {
        // A field the run itself rewrote keeps what the run wrote.
        if (const T* clamped = std::get_if<T>(&s.clamped); clamped && same_value(field, *clamped)) {
          field = std::get<T>(s.stored);
        }
      }
    });
  }
  if (stored_monotone_) model_.monotone_constraints = std::move(*stored_monotone_);
}

}  // namespace varnolt
