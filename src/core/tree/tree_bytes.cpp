// tree_bytes.cpp: the memory of a fit's trees and its guard.
#include "tree/tree_bytes.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "platform/failure.hpp"
#include "platform/numeric.hpp"
#include "platform/pool.hpp"

namespace varnolt {
namespace {

// Goes through double so that rough_number_text can shorten a byte total for the refusal texts
// below.
std::string rough(uint64_t v) { return rough_number_text(static_cast<double>(v)); }

// A copy's arrays hold as many elements as they are long; the tree's own may hold more.
template <class T>
uint64_t block_of(const std::vector<T>& v, bool copied) {
  // Example: a vector of doubles reserved to 100 but holding 60 counts 100 × 8 = 800 bytes for the
  // tree itself, which with glibc is a block of (800 + 23) / 16 × 16 = 816; for a copy it counts
  // 60 × 8 = 480, which is a block of 496.
  const uint64_t n = copied ? v.size() : v.capacity();
  return heap_block_bytes(n * sizeof(T));
}

// Overload for the bit-packed std::vector<bool>, where sizeof(bool) per element would overcount.
// Example: 100 bits are (100 + 63) / 64 = 2 words, which is 16 bytes and a glibc block of 32.
uint64_t block_of(const std::vector<bool>& v, bool copied) {
  // Bits packed into 64-bit words.
  const uint64_t n = copied ? v.size() : v.capacity();
  return heap_block_bytes((n + 63) / 64 * 8);
}

}  // namespace

// An empty or never-allocated array asks 0 and adds nothing, so a tree whose arrays are all empty
// counts only sizeof(DecisionTree).
uint64_t heap_block_bytes(uint64_t request) {
  if (request == 0) return 0;
  // Near the top of the range the rounding below would wrap around. The request is returned
  // unchanged, so the result is never smaller than the request.
  if (request > std::numeric_limits<uint64_t>::max() - 64) return request;
#if defined(__GLIBC__)
  // Example: a request of 1 gives (1 + 23) / 16 × 16 = 16, raised to 32. A request of 40 gives 63
  // / 16 × 16 = 48.
  return std::max<uint64_t>((request + 8 + 15) / 16 * 16, 32);
#else
  // Example: a request of 1 gives 16, and 24 gives 32.
  return (request + 15) / 16 * 16;
#endif
}

uint64_t tree_bytes(const DecisionTree& t, bool copied) {
  // The lambda binds `copied` once. Each array then picks the template or the std::vector<bool>
  // overload by its own element type.
  const auto b = [copied](const auto& v) { return block_of(v, copied); };
  return sizeof(DecisionTree) + b(t.split_features) + b(t.split_bins) + b(t.values) +
         b(t.left_children) + b(t.right_children) + b(t.missing_goes_left) +
         b(t.is_oblique_split) + b(t.is_cat_split) + b(t.cat_left_masks) +
         b(t.oblique_features) + b(t.oblique_weights) + b(t.oblique_thresholds) +
         b(t.cat_lookups) + b(t.ramp_slopes) + b(t.ramp_features) + b(t.leaf_pair_slopes) +
         b(t.leaf_pair_features) + b(t.quad_slopes) + b(t.quad_pairs) + b(t.node_h_sum) +
         b(t.node_count) + b(t.cat_pair_feat2) + b(t.cat_pair_bucket_map_a) +
         b(t.cat_pair_bucket_map_b) + b(t.cat_pair_cell_mask) + b(t.cat_pair_k_buckets) +
         b(t.unseen_goes_left);
}

std::optional<AnswerShortfall> answer_exceeds_memory(uint64_t values, uint64_t value_bytes) {
  // Predictions run on the process-wide pool: its workers not started yet map their stacks and
  // arenas beside the answer.
  const uint64_t workers = unstarted_workers(default_pool_threads());
  // Saturating, so a large worker count times the address space each reserves pins at the maximum
  // instead of wrapping to a small reservation.
  const uint64_t reserved = saturating_mul(workers, worker_address_space());
  MemoryBound memory = MemoryBound::of_process();
  // The answer's bytes are saturated the same way and passed apart from the reservation. Example:
  // 1e10 values at kAnswerValueBytes (40) ask 4e11 bytes.
  if (!memory.exceeded_by(saturating_mul(values, value_bytes), reserved)) return std::nullopt;
  // Returns the figure that was read, so the refusal can name the limit without reading memory
  // again.
  return AnswerShortfall{memory.figure(), workers, reserved};
}

void refuse_answer_memory(const std::string& what, uint64_t values, uint64_t value_bytes,
                          const AnswerShortfall& shortfall) {
  // Multiplies in doubles rather than saturating integers, so the text gives the size asked even
  // where the uint64 product would pin at the maximum.
  throw ValueError(what + " take at least " +
                   rough_number_text(static_cast<double>(values) *
                                     static_cast<double>(value_bytes)) +
                   " bytes, " + std::to_string(value_bytes) +
                   " a value in the list returned and the buffer it is made from" +
                   reserved_text(shortfall.figure, shortfall.workers, shortfall.reserved,
                                 "the call") +
                   ", more than the " +
                   memory_figure_text(shortfall.figure, "when the call began"));
}

TreeMemoryGuard::TreeMemoryGuard(MemoryBound memory, std::string option, uint64_t value,
                                 uint64_t least_trees)
    : memory_(memory), option_(std::move(option)), value_(value), least_trees_(least_trees) {}

void TreeMemoryGuard::keep_per_tree(uint64_t bytes, uint64_t least_tree_bytes, std::string what) {
  // Stored even while the guard is inactive, so that a memory read later still counts these bytes
  // in add and check_round.
  per_tree_bytes_ = bytes;
  per_tree_text_ = std::move(what);
  // Judged only before the first tree: after that, add judges with the smallest real tree, which
  // already includes per_tree_bytes_.
  if (!memory_.active() || held_trees_ != 0) return;
  const uint64_t each = saturating_add(least_tree_bytes, bytes);
  // Example: least_trees_ 1000 and a single leaf of 200 bytes with 8 kept beside it give 1000 ×
  // 208 = 208000.
  const uint64_t total = saturating_mul(least_trees_, each);
  // With an empty `which` the text names all the trees the fit adds at the least, not trees
  // already held.
  if (memory_.exceeded_by(total)) refuse("", least_trees_, each, total);
}

void TreeMemoryGuard::add(const DecisionTree& tree) {
  if (!memory_.active()) return;
  const uint64_t bytes = saturating_add(tree_bytes(tree), per_tree_bytes_);
  held_bytes_ = saturating_add(held_bytes_, bytes);
  ++held_trees_;
  // The first tree sets the minimum outright, because least_tree_bytes_ starts at 0 and std::min
  // would keep 0.
  least_tree_bytes_ = held_trees_ == 1 ? bytes : std::min(least_tree_bytes_, bytes);
  // Once held_trees_ reaches least_trees_, nothing is projected and only the bytes held are
  // judged.
  const uint64_t left = least_trees_ > held_trees_ ? least_trees_ - held_trees_ : 0;
  // Example: 10 trees held in 50000 bytes, the smallest 4000, least_trees_ 1000: 50000 + 990 ×
  // 4000 = 4010000.
  const uint64_t total = saturating_add(held_bytes_, saturating_mul(left, least_tree_bytes_));
  if (memory_.exceeded_by(total)) refuse("first ", held_trees_, least_tree_bytes_, total);
}

void TreeMemoryGuard::check_round(uint64_t items, uint64_t done, uint64_t done_bytes,
                                  uint64_t least_item_bytes, uint64_t round_bytes,
                                  uint64_t round_trees, uint64_t least_kept_bytes) const {
  // With none of the round grown yet there is no size to project the rest from.
  if (!memory_.active() || done == 0) return;
  const uint64_t left = items > done ? items - done : 0;
  // Example: held 100000, round_bytes 5000, done 4 of 10 items in 40000, each at least 9000:
  // 100000 + 5000 + 40000 + 6 × 9000 = 199000.
  const uint64_t round_total =
      saturating_add(saturating_add(held_bytes_, round_bytes),
                     saturating_add(done_bytes, saturating_mul(left, least_item_bytes)));
  // The rounds still to come hold their trees beside this one's, each at least as large as the
  // least this round has grown: a fit of rounds each of which fits alone is refused in its first
  // slice, not after its first rounds took minutes and most of the memory.
  const uint64_t after = saturating_add(held_trees_, round_trees);
  // Example: least_trees_ 30, 10 trees held and a round adding 10 leaves 10 to come.
  const uint64_t to_come = least_trees_ > after ? least_trees_ - after : 0;
  // Each tree that joins the fit carries the per-tree bytes as well.
  const uint64_t kept = saturating_add(least_kept_bytes, per_tree_bytes_);
  // Continuing the example: least_kept_bytes 3000 plus 8 per tree gives 199000 + 10 × 3008 =
  // 229080.
  const uint64_t total = saturating_add(round_total, saturating_mul(to_come, kept));
  if (!memory_.exceeded_by(total)) return;
  // The round alone past the memory is refused as it always was; else the refusal names the
  // trees still to come, which tip it, before the round's own.
  if (to_come == 0 || memory_.exceeded_by(round_total)) {
    // The count named is the trees held plus this round's grown trees, all described at
    // least_item_bytes.
    refuse("first ", saturating_add(held_trees_, done), least_item_bytes, total);
  }
  // Reached only when trees are still to come and the round alone fits, so the text blames those
  // trees first.
  throw ValueError(option_ + " is " + std::to_string(value_) + "; the " +
                   std::to_string(to_come) + " of the fit's " + std::to_string(least_trees_) +
                   " trees still to come after this round take at least " + std::to_string(kept) +
                   " bytes each" + per_tree_text_ + ", beside the first " +
                   (done == 1 ? std::string("tree of this round at least ") +
                                    std::to_string(least_item_bytes) + " bytes as it grows"
                              : std::to_string(done) + " trees of this round at least " +
                                    std::to_string(least_item_bytes) +
                                    " bytes each as they grow") +
                   ", so the fit would hold " + rough(total) + " bytes or more, more than the " +
                   memory_text());
}

void TreeMemoryGuard::check_round_start(uint64_t items, uint64_t least_item_bytes,
                                        uint64_t round_bytes, const char* holds) const {
  if (!memory_.active()) return;
  // Example: 100 items at 1000 bytes beside 50000 held and no round bytes give 150000.
  const uint64_t total = saturating_add(saturating_add(held_bytes_, round_bytes),
                                        saturating_mul(items, least_item_bytes));
  if (!memory_.exceeded_by(total)) return;
  throw ValueError(option_ + " is " + std::to_string(value_) + "; a round's " +
                   std::to_string(items) + " trees take at least " +
                   std::to_string(least_item_bytes) + " bytes each" + holds +
                   ", so the fit would hold " + rough(total) + " bytes or more, more than the " +
                   memory_text());
}

std::string TreeMemoryGuard::memory_text() const {
  return memory_figure_text(memory_.figure(), "when the fit began");
}

void TreeMemoryGuard::refuse(const char* which, uint64_t first, uint64_t each,
                             uint64_t total) const {
  // One tree is named as such: "its first tree takes at least 20008 bytes".
  const std::string trees =
      first == 1 ? std::string("tree takes") : std::to_string(first) + " trees take";
  // per_tree_text_ stays empty unless keep_per_tree ran, so the text goes straight from the byte
  // count to ", so the fit".
  throw ValueError(option_ + " is " + std::to_string(value_) + "; its " + which + trees +
                   " at least " + std::to_string(each) + (first == 1 ? " bytes" : " bytes each") +
                   per_tree_text_ + ", so the fit would hold " + rough(total) +
                   " bytes or more, more than the " + memory_text());
}

}  // namespace varnolt
