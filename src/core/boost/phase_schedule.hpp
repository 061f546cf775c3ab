// phase_schedule.hpp: the `phase_schedule` option read into (fraction, depth) pairs, and the depth
// limit each round takes from them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace varnolt {

struct PhaseItem {
  double fraction = 0.0;
  uint64_t depth = 0;
};

// One comma-separated piece: "fraction:depth" or "fraction:full". A piece that does not parse
// gives nothing; the caller skips it silently.
std::optional<PhaseItem> parse_phase_item(std::string_view item, uint64_t max_depth);

// Every piece of `schedule` (cut at each ',', empty pieces included) that parses, in order.
std::vector<PhaseItem> parse_phase_schedule(std::string_view schedule, uint64_t max_depth);

// The first piece of `schedule` that holds more than white space and does not parse (the fit
// refuses it: such a piece would be skipped without a word), or nothing.
std::optional<std::string_view> first_unreadable_phase_item(std::string_view schedule);

// The first piece that parses but whose fraction is NaN, infinite, zero or negative (the fit
// refuses it: no round's share of the rounds is such a number, so the piece would do nothing or
// hold every round), or nothing.
std::optional<std::string_view> first_phase_item_without_share(std::string_view schedule);

// Depth limit of round r of n_rounds: the first pair whose fraction >= (r + 1) / n_rounds, else
// `max_depth`. Pairs are deliberately not sorted: an early pair with a large fraction hides later
// ones, which is how schedules written by users have always been read.
uint64_t phase_round_depth(const std::vector<PhaseItem>& phases, uint64_t round, uint64_t n_rounds,
                           uint64_t max_depth);

}  // namespace varnolt
