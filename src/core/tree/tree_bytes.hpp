// tree_bytes.hpp: what the trees of a fit take in memory, and the guard that refuses a fit whose
// trees the machine cannot hold before it takes the memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/memory.hpp"
#include "tree/decision_tree.hpp"

namespace varnolt {

// Bytes a heap block asked for `request` bytes takes: with glibc's allocator the request and its
// 8-byte header rounded up to 16, at least 32; elsewhere the request rounded up to the 16 bytes
// every block is aligned to. 0 for no block.
uint64_t heap_block_bytes(uint64_t request);

// Bytes a tree takes at least: its record and one block for each of its non-empty arrays (the
// lists held per node, masks and lookups, are not counted). Reads the arrays' capacities (with
// `copied`, their lengths: what a copy of the tree takes), not their nodes.
uint64_t tree_bytes(const DecisionTree& tree, bool copied = false);

// The least a value of a prediction's answer takes: the 64-bit float it is computed in and, in the
// list returned, its float object (24 bytes) and the list's entry for it.
inline constexpr uint64_t kAnswerValueBytes = 8 + 24 + 8;
// The least a leaf id of leaf_indices' answer takes: the 32-bit id it is computed in and the list's
// entry for it (ids up to 256 are the interpreter's shared small ints, no object of their own).
inline constexpr uint64_t kLeafIdBytes = 4 + 8;

// The room an answer exceeded, and the workers of the process-wide pool the call would start with
// the address space they reserve beside it.
struct AnswerShortfall {
  MemoryFigure figure;
  uint64_t workers = 0;
  uint64_t reserved = 0;
};
// The shortfall of an answer of `values` values, `value_bytes` each at the least, computed on the
// process-wide pool; none when the process can hold it. A few products and, past
// kUnreadMemoryBytes, one read of the figures.
std::optional<AnswerShortfall> answer_exceeds_memory(uint64_t values, uint64_t value_bytes);
// "... take at least 4e+11 bytes, 40 a value in the list returned and the buffer it is made from,
// more than the 1.2e+10 bytes of memory this machine had available when the call began" (with the
// address space the call's new workers reserve named before "more than" where it counted).
[[noreturn]] void refuse_answer_memory(const std::string& what, uint64_t values,
                                       uint64_t value_bytes, const AnswerShortfall& shortfall);

// ValueError before a call computes an answer of `values` values that the process cannot hold:
// what() + " take at least 4e+11 bytes, ..." (refuse_answer_memory). The text is made only for a
// refusal: an answer that fits pays a product.
template <class What>
void check_answer_memory(What&& what, uint64_t values, uint64_t value_bytes = kAnswerValueBytes) {
  if (const std::optional<AnswerShortfall> short_of = answer_exceeds_memory(values, value_bytes)) {
    refuse_answer_memory(what(), values, value_bytes, *short_of);
  }
}

// Refuses a fit, naming the count it was asked for, once the trees it holds and those it must
// still add, each as large as the smallest it has held so far, cannot fit in the memory the
// process may take: "n_trees_per_round is 1000000; its first 4096 trees take at least 20008 bytes
// each, so the fit would hold 2.2e+10 bytes or more, more than the 2e+10 bytes of memory this
// machine had available when the fit began" (the end names the limit that binds: the machine's,
// the process's control group, or its address space). The trees to come are counted at the least
// the fit adds (rounds under early stopping its patience). A default guard (or a memory of 0,
// unknown) refuses nothing.
class TreeMemoryGuard {
 public:
  TreeMemoryGuard() = default;
  // `option`: the count named, `value` what it was asked to be; `least_trees`: the trees the fit
  // adds at the least.
  TreeMemoryGuard(MemoryBound memory, std::string option, uint64_t value, uint64_t least_trees);
  TreeMemoryGuard(uint64_t memory_bytes, std::string option, uint64_t value, uint64_t least_trees)
      : TreeMemoryGuard(MemoryBound(MemoryFigure{memory_bytes, MemoryLimit::kMachine}),
                        std::move(option), value, least_trees) {}

  // Bytes the fit keeps beside each of its trees, for the reason `what` names in a refusal ("with
  // the 8 bytes a row dart_rate keeps for each"); judged at once against the trees to come, each
  // at least `least_tree_bytes` (a single leaf).
  void keep_per_tree(uint64_t bytes, uint64_t least_tree_bytes, std::string what);

  // A tree the fit now holds; ValueError when the fit can no longer be held.
  void add(const DecisionTree& tree);

  // While `items` trees of one round are grown together before any joins the fit: the first
  // `done` of them take `done_bytes` with all they hold (each at least `least_item_bytes`) beside
  // `round_bytes` of the round's own. The round adds `round_trees` trees to the fit, and the
  // rounds after it the rest of the trees the fit adds at the least, each at least
  // `least_kept_bytes` (the least a grown tree keeps once it joins the fit). ValueError when, with
  // the rest of the round grown as large and the rounds to come as well, the fit cannot be held:
  // "n_trees_per_round is 500000; the 1000000 of the fit's 1500000 trees still to come after this
  // round take at least 2632 bytes each, beside the first 4096 trees of this round at least 5168
  // bytes each as they grow, so the fit would hold ..." (the round alone past the memory: add's
  // text, "its first 4096 trees take at least 5168 bytes each, so ...").
  void check_round(uint64_t items, uint64_t done, uint64_t done_bytes, uint64_t least_item_bytes,
                   uint64_t round_bytes, uint64_t round_trees, uint64_t least_kept_bytes) const;
  // Before a round of `items` trees draws their rows: ValueError when that many items of
  // `least_item_bytes` each (what `holds` says each holds) cannot be held beside `round_bytes` of
  // the round's own and the trees the fit holds: "n_trees_per_round is 70000; a round's 70000
  // trees take at least 1202440 bytes each with the rows each is grown on and its leaf of every
  // row, so the fit would hold 8.4e+10 bytes or more, ...".
  void check_round_start(uint64_t items, uint64_t least_item_bytes, uint64_t round_bytes = 0,
                         const char* holds = kItemHolds) const;
  static constexpr const char* kItemHolds =
      " with the rows each is grown on and its leaf of every row";

  // Whether the guard judges anything (a memory is known, or read once a fit comes near it).
  bool active() const { return memory_.active(); }
  uint64_t held_bytes() const { return held_bytes_; }
  uint64_t held_trees() const { return held_trees_; }

 private:
  // "its " + `which` (the first trees held, or none: those the fit adds at the least) + the count.
  [[noreturn]] void refuse(const char* which, uint64_t first, uint64_t each, uint64_t total) const;
  std::string memory_text() const;

  // Read on first need from the const checks of a round.
  mutable MemoryBound memory_;
  std::string option_;
  uint64_t value_ = 0;
  uint64_t least_trees_ = 0;
  uint64_t held_trees_ = 0;
  uint64_t held_bytes_ = 0;
  uint64_t least_tree_bytes_ = 0;  // of the trees held, with what each keeps; 0 before the first
  uint64_t per_tree_bytes_ = 0;
  std::string per_tree_text_;
};

}  // namespace varnolt
