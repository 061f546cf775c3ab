// clamped_options.hpp: training with the construction-time clamps in force. A model read from a
// file keeps its options exactly as stored; while it trains, every clamped option takes the value
// the constructor would have stored, so no stored value can make the loop divide by zero or
// overflow a small integer. The stored values come back when the scope ends. Monotone constraints
// act by their sign alone, so the run reads each as -1, 0 or +1 (the order hold gives other values
// a meaning of its own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace varnolt {

struct VarnoltModel;

class ClampedOptionsScope {
 public:
  explicit ClampedOptionsScope(VarnoltModel& model);
  ~ClampedOptionsScope();
  ClampedOptionsScope(const ClampedOptionsScope&) = delete;
  ClampedOptionsScope& operator=(const ClampedOptionsScope&) = delete;

 private:
  struct Saved {
    std::size_t field = 0;  // declaration index
    std::variant<double, uint64_t, uint8_t> stored;   // the value before the clamp
    std::variant<double, uint64_t, uint8_t> clamped;  // the value the run used
  };
  VarnoltModel& model_;
  std::vector<Saved> saved_;
  std::optional<std::vector<int8_t>> stored_monotone_;  // the constraints before the signs
};

}  // namespace varnolt
