// search_env.hpp: the environment switches of the derived-feature search and its fit stage, read
// once per fit on the calling thread into one snapshot, and the value rules they follow.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace varnolt {

// Every value the search and its fit stage take from the environment, with the rules applied.
// The defaults are the values for an empty environment.
struct LtsoEnvironment {
  bool allow_no_eval = false;        // VARNOLT_LTSO_ALLOW_NO_EVAL: exactly "1"
  bool debug = false;                // VARNOLT_LTSO_DEBUG: exactly "1"
  bool walsh_only = false;           // VARNOLT_LTSO_WALSH_ONLY: switch, default off
  bool walsh = true;                 // VARNOLT_LTSO_WALSH: switch, default on
  uint64_t walsh_pair_beam = 32;     // VARNOLT_LTSO_WALSH_PAIR_BEAM: count, 0 counts as 1
  uint64_t walsh_triple_beam = 16;   // VARNOLT_LTSO_WALSH_TRIPLE_BEAM: count (0: no triples)
  double walsh_null_mult = 2.5;      // VARNOLT_LTSO_WALSH_NULL_MULT: factor, then max(v, 1)
  uint64_t walsh_max_accept = 1;     // VARNOLT_LTSO_WALSH_MAX_ACCEPT: count, 0 counts as 1
  uint64_t numeric_max_accept = 3;   // VARNOLT_LTSO_NUMERIC_MAX_ACCEPT: count
  uint64_t mixed_max_accept = 1;     // VARNOLT_LTSO_MIXED_MAX_ACCEPT: count
};

// The value of one variable, or nullptr when it is not set (std::getenv's contract).
using EnvLookup = std::function<const char*(const char*)>;

// Reads every variable once through `lookup`. A value that is not well-formed UTF-8 counts as
// absent. The fit reads the process environment here before it leaves the calling thread:
// reading it from a worker while another thread changes it would race inside the C library.
LtsoEnvironment read_ltso_environment(const EnvLookup& lookup);

// An optional '+', then one or more decimal digits and nothing else, fitting 64 bits.
std::optional<uint64_t> parse_env_count(std::string_view text);
// A decimal floating-point number: optional sign, digits with an optional point (at least one
// digit), optional exponent; or the words inf, infinity, nan in any letter case after an optional
// sign. Blanks and anything else fail.
std::optional<double> parse_env_factor(std::string_view text);
// Off for "0", "false" and "off" (letter case ignored), on for anything else, the empty text too.
bool env_switch_on(std::string_view text);

}  // namespace varnolt
