// The memory a fit's trees take, and the refusal of a fit whose trees the machine cannot hold.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "boost/boost_loop.hpp"
#include "boost/round_trees.hpp"
#include "boost/eval_set.hpp"
#include "boost/row_sampling.hpp"
#include "data/training_binning.hpp"
#include "fit/fit_checks.hpp"
#include "grow/growing_tree.hpp"
#include "multiclass/fit_multiclass.hpp"
#include "options/model.hpp"
#include "platform/failure.hpp"
#include "platform/memory.hpp"
#include "platform/pool.hpp"
#include "tree/tree_bytes.hpp"

namespace varnolt {
namespace {

DecisionTree one_leaf() {
  GrowingTree t = new_growing_tree(1);
  push_node(t);
  return finish_tree(std::move(t));
}

DecisionTree with_nodes(std::size_t nodes) {
  GrowingTree t = new_growing_tree(nodes);
  for (std::size_t i = 0; i < nodes; ++i) push_node(t);
  return finish_tree(std::move(t));
}

std::string refusal_of(const auto& call) {
  try {
    call();
  } catch (const ValueError& e) {
    return e.what();
  }
  return "";
}

// AddressSanitizer replaces glibc's allocator, whose figures this reads.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
// What the floor says a one-leaf tree takes is what the allocator hands out for it: the trees'
// records side by side in one block, their arrays counted in the allocator's own figures.
TEST(TreeBytes, TheSmallestTreeTakesWhatTheAllocatorGivesIt) {
  constexpr std::size_t kTrees = 2000;
  std::vector<DecisionTree> trees;
  trees.reserve(kTrees);
  const std::size_t before = mallinfo2().uordblks;
  for (std::size_t i = 0; i < kTrees; ++i) trees.push_back(one_leaf());
  // To the nearest byte: a block freed or taken once on the way moves the total by less than a
  // tree.
  const std::size_t arrays = (mallinfo2().uordblks - before + kTrees / 2) / kTrees;
  EXPECT_EQ(smallest_tree_bytes(), sizeof(DecisionTree) + arrays);
  EXPECT_EQ(tree_bytes(trees.front()), smallest_tree_bytes());
}
#endif

TEST(TreeBytes, GrowsWithTheNodesAndTheTermsATreeHolds) {
  const uint64_t leaf = smallest_tree_bytes();
  EXPECT_GT(leaf, sizeof(DecisionTree) + 20 * 16);  // twenty arrays of at least 16 bytes
  DecisionTree t = with_nodes(63);
  EXPECT_GT(tree_bytes(t), leaf + 62 * 100);  // each node past the first holds over 100 bytes
  const uint64_t plain = tree_bytes(t);
  t.ramp_slopes.assign(63, 0.0);
  EXPECT_GE(tree_bytes(t), plain + 63 * 8);
}

// A guard of 100 trees at least against a memory of 100 one-leaf trees (and, with
// `room_for_big`, what one tree of 63 nodes takes past a leaf).
struct GuardCase {
  const char* name;
  bool unknown;         // a memory of 0: unknown
  bool room_for_big;
  uint64_t big_at;      // the tree of 63 nodes among them (1-based), 0: none
  uint64_t trees;       // trees added, one-leaf but for big_at
  uint64_t refused_at;  // the tree the guard refuses at (1-based), 0: none
};

class Guard : public ::testing::TestWithParam<GuardCase> {};

TEST_P(Guard, RefusesOnceTheTreesToComeCannotBeHeld) {
  const GuardCase& c = GetParam();
  const uint64_t leaf = smallest_tree_bytes();
  const DecisionTree big = with_nodes(63);
  const DecisionTree small = one_leaf();
  const uint64_t room = c.room_for_big ? tree_bytes(big) - leaf : 0;
  const uint64_t memory = c.unknown ? 0 : 100 * leaf + room;
  TreeMemoryGuard guard(memory, "n_rounds", 100, 100);
  uint64_t added = 0;
  std::string text;
  for (uint64_t i = 1; i <= c.trees && text.empty(); ++i) {
    ++added;
    text = refusal_of([&] { guard.add(i == c.big_at ? big : small); });
  }
  if (c.refused_at == 0) {
    EXPECT_EQ(text, "");
    return;
  }
  EXPECT_EQ(added, c.refused_at);
  const uint64_t each = c.refused_at == 1 && c.big_at == 1 ? tree_bytes(big) : leaf;
  // One tree is named as such, not as "first 1 tree ... bytes each".
  const std::string named =
      c.refused_at == 1 ? "tree takes at least " + std::to_string(each) + " bytes"
                        : std::to_string(c.refused_at) + " trees take at least " +
                              std::to_string(each) + " bytes each";
  EXPECT_EQ(text.rfind("n_rounds is 100; its first " + named + ", so the fit would hold ", 0), 0u)
      << text;
  EXPECT_NE(text.find("bytes of memory this machine had available when the fit began"),
            std::string::npos)
      << text;
}

INSTANTIATE_TEST_SUITE_P(
    Trees, Guard,
    ::testing::Values(
        // 100 one-leaf trees fit exactly: the trees to come count at the least size seen.
        GuardCase{"LeavesFitExactly", false, false, 0, 100, 0},
        // Trees past the count the guard was told of are held too, up to the memory.
        GuardCase{"MoreTreesThanCountedUpToTheMemory", false, false, 0, 120, 101},
        // A first tree of 63 nodes: 100 of its size are past the memory at once.
        GuardCase{"LargeFirstTreeRefusedAtOnce", false, false, 1, 100, 1},
        // A large tree among leaves: those to come are judged by the leaves, and fit.
        GuardCase{"ALargeTreeAmongLeavesFits", false, true, 11, 100, 0},
        GuardCase{"ALargeTreeAmongLeavesPastTheMemory", false, false, 11, 100, 11},
        GuardCase{"UnknownMemoryRefusesNothing", true, false, 3, 200, 0}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Guard, ARoundOfItemsIsJudgedOnWhatItsItemsHold) {
  TreeMemoryGuard guard(1000000, "n_trees_per_round", 50, 100);
  // 10 of 50 items took 100,000 bytes, the least 9,000: 40 more as large, beside 200,000 bytes
  // of the round's own, make 660,000; then 20,000 bytes each make 1,100,000.
  EXPECT_EQ(refusal_of([&] { guard.check_round(50, 10, 100000, 9000, 200000, 50, 0); }), "");
  const std::string text =
      refusal_of([&] { guard.check_round(50, 10, 100000, 20000, 200000, 50, 0); });
  EXPECT_EQ(text.rfind("n_trees_per_round is 50; its first 10 trees take at least 20000 bytes "
                       "each, so the fit would hold 1.1e+06 bytes or more, more than the 1e+06 "
                       "bytes of memory",
                       0),
            0u)
      << text;
  // Nothing grown yet: nothing to judge by.
  EXPECT_EQ(refusal_of([&] { guard.check_round(50, 0, 0, 0, 2000000, 50, 0); }), "");
}

// The rounds after the one in hand hold their trees too, each at least the least this round has
// grown: a fit whose rounds each fit alone is refused in the first, naming the fit's trees.
TEST(Guard, TheRoundsStillToComeAreJudgedWithTheRoundInHand) {
  // 3 rounds of 50 trees; 10 of the first round's grown, 100,000 bytes with all they hold, the
  // least 9,000: the round holds 660,000 at the least, and the 100 trees to come, 3,000 bytes
  // each, make 960,000; kept at 4,000 bytes each they make 1,060,000.
  TreeMemoryGuard guard(1000000, "n_trees_per_round", 50, 150);
  EXPECT_EQ(refusal_of([&] { guard.check_round(50, 10, 100000, 9000, 200000, 50, 3000); }), "");
  // The trees to come tip it: they are named first, the round's grown trees beside them.
  EXPECT_EQ(refusal_of([&] { guard.check_round(50, 10, 100000, 9000, 200000, 50, 4000); }),
            "n_trees_per_round is 50; the 100 of the fit's 150 trees still to come after this "
            "round take at least 4000 bytes each, beside the first 10 trees of this round at "
            "least 9000 bytes each as they grow, so the fit would hold 1.1e+06 bytes or more, "
            "more than the 1e+06 bytes of memory this machine had available when the fit began");
  // A round grown one tree at a time is judged after its first.
  EXPECT_EQ(refusal_of([&] { guard.check_round(50, 1, 9000, 9000, 200000, 50, 4500); }),
            "n_trees_per_round is 50; the 100 of the fit's 150 trees still to come after this "
            "round take at least 4500 bytes each, beside the first tree of this round at least "
            "9000 bytes as it grows, so the fit would hold 1.1e+06 bytes or more, more than the "
            "1e+06 bytes of memory this machine had available when the fit began");
  // A round that adds more trees than it grows items (a tree a class) leaves fewer to come.
  EXPECT_EQ(refusal_of([&] { guard.check_round(50, 10, 100000, 9000, 200000, 150, 1000000); }),
            "");
  // The round alone past the memory: named as the round's items.
  EXPECT_EQ(refusal_of([&] { guard.check_round(50, 10, 100000, 30000, 200000, 50, 1); })
                .rfind("n_trees_per_round is 50; its first 10 trees take at least 30000 bytes "
                       "each, so the fit would hold 1.5e+06 bytes or more",
                       0),
            0u);
}

// --- the guard in the loops ------------------------------------------------------------------

struct Data {
  std::vector<double> x, y;
  uint64_t n = 0;
  BinnedData binned;
};

Data make_data(uint64_t n, bool classes) {
  Data d;
  d.n = n;
  std::mt19937_64 gen(3);
  std::normal_distribution<double> normal(0.0, 1.0);
  d.x.resize(n * 3);
  d.y.resize(n);
  for (uint64_t r = 0; r < n; ++r) {
    for (int f = 0; f < 3; ++f) d.x[r * 3 + f] = normal(gen);
    const double s = d.x[r * 3] - d.x[r * 3 + 1] + 0.3 * normal(gen);
    d.y[r] = classes ? static_cast<double>(r % 3) : s;
  }
  d.binned = build_binned_data(d.x, n, 3, training_bin_count(256, n), {}, 0);
  return d;
}

// Fits `model` (its task's loop) on `d` for `rounds`; the refusal's text, empty when it trains.
std::string fit_refusal(VarnoltModel& model, Data& d, uint64_t rounds) {
  return refusal_of([&] {
    if (model.task == "multiclass") {
      fit_multiclass(model, d.binned, d.y, d.n, 3, rounds, nullptr, std::nullopt, std::nullopt);
    } else {
      fit_boosting(model, d.binned, d.y, d.n, 3, rounds, nullptr, d.x, 3, std::nullopt,
                   std::nullopt, std::nullopt);
    }
  });
}

// Fits `task` with `options` applied on a machine of `memory` bytes; the refusal's text.
struct LoopCase {
  const char* name;
  const char* task;
  uint64_t n_trees_per_round;
  uint64_t rounds;
  bool multi_output;
  bool pairs_or_ordered;  // multiclass: class-pair rounds, or ordered folds with multi_output
  const char* option;  // the count named
  const char* after;   // what the refusal says after the count
  uint64_t leaves;     // the memory, in one-leaf trees
  bool prob_avg = false;  // multiclass multi_output: one probability-averaged round
};

class LoopGuard : public ::testing::TestWithParam<LoopCase> {};

std::string fit_with_memory(const LoopCase& c, uint64_t memory, std::size_t* trees = nullptr) {
  const bool multiclass = std::string(c.task) == "multiclass";
  Data d = make_data(200, multiclass);
  VarnoltModel model;
  model.task = c.task;
  model.n_trees_per_round = c.n_trees_per_round;
  model.multi_output_tree = c.multi_output;
  model.prob_avg = c.prob_avg;
  if (c.pairs_or_ordered) {
    model.multiclass_pair_sequence = !c.multi_output;
    model.ordered_boost = c.multi_output;
  }
  const MemoryFigureScope figure(memory);
  std::string text = fit_refusal(model, d, c.rounds);
  if (trees != nullptr) *trees = model.trees.size();
  return text;
}

TEST_P(LoopGuard, EveryPathRefusesNamingTheCount) {
  const LoopCase& c = GetParam();
  const std::string text = fit_with_memory(c, c.leaves * smallest_tree_bytes());
  const std::string value = std::string(c.option) == "n_rounds"
                                ? std::to_string(c.rounds)
                                : std::to_string(c.n_trees_per_round);
  EXPECT_EQ(text.rfind(std::string(c.option) + " is " + value + "; " + c.after, 0), 0u) << text;
  // A machine that holds them trains them all.
  std::size_t trees = 0;
  EXPECT_EQ(fit_with_memory(c, uint64_t{1} << 40, &trees), "");
  EXPECT_GT(trees, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, LoopGuard,
    ::testing::Values(
        // Room for a few hundred one-leaf trees: the fit's own trees take more.
        LoopCase{"OneTreeRounds", "regression", 1, 2000, false, false, "n_rounds", "its first ",
                 300},
        // 5000 row lists with their trees and results take more than 300 leaves before any tree
        // grows; with room for them, the first slice of grown items is refused before any tree
        // joins the fit.
        LoopCase{"RowListsOfARound", "binary", 5000, 1, false, false, "n_trees_per_round",
                 "a round's 5000 trees take at least ", 300},
        LoopCase{"ParallelRound", "binary", 5000, 1, false, false, "n_trees_per_round",
                 "its first 4096 trees ", 30000},
        LoopCase{"ClassTrees", "multiclass", 1, 1000, false, false, "n_rounds", "its first ", 300},
        LoopCase{"ClassPairRounds", "multiclass", 1, 1000, false, true, "n_rounds", "its first ",
                 300},
        LoopCase{"ClassTreesOfARound", "multiclass", 40, 10, false, false, "n_trees_per_round",
                 "its first ", 300},
        LoopCase{"SharedTrees", "multiclass", 40, 10, true, false, "n_trees_per_round",
                 "its first ", 300},
        LoopCase{"OrderedSharedTrees", "multiclass", 40, 10, true, true, "n_trees_per_round",
                 "its first ", 300},
        LoopCase{"RowListsOfASharedRound", "multiclass", 5000, 1, true, false,
                 "n_trees_per_round", "a round's 5000 trees take at least ", 300, true},
        LoopCase{"SharedTreesGrownTogether", "multiclass", 5000, 1, true, false,
                 "n_trees_per_round", "its first 4096 trees ", 30000, true}),
    [](const auto& p) { return std::string(p.param.name); });

// A round of more items than a slice is grown a slice at a time under a guard: the same trees as
// grown at once, on one thread and on all.
TEST(LoopGuard, ASlicedRoundGrowsTheSameTrees) {
  Data d = make_data(200, false);
  const auto predictions = [&](uint64_t memory, std::size_t threads) {
    VarnoltModel model;
    model.task = "binary";
    model.n_trees_per_round = kRoundItemSlice + 5;
    model.subsample_rate = 0.5;  // each item on rows of its own
    std::vector<double> y(d.y.size());
    for (std::size_t i = 0; i < y.size(); ++i) y[i] = d.y[i] > 0.0 ? 1.0 : 0.0;
    const MemoryFigureScope figure(memory);
    with_pool(threads, [&] {
      fit_boosting(model, d.binned, y, d.n, 3, 2, nullptr, d.x, 3, std::nullopt, std::nullopt,
                   std::nullopt);
    });
    std::vector<double> values;
    for (const DecisionTree& t : model.trees) values.insert(values.end(), t.values.begin(),
                                                            t.values.end());
    return values;
  };
  const std::vector<double> whole = predictions(0, 1);
  ASSERT_FALSE(whole.empty());
  EXPECT_EQ(predictions(uint64_t{1} << 40, 1), whole);
  EXPECT_EQ(predictions(uint64_t{1} << 40, 8), whole);
}

// The rounds after the first hold trees as the first does: 40 rounds of 5000 trees on 2000 rows,
// each round's items (two lists of 1000 rows and a leaf of each row beside a tree and a result)
// about 1e8 bytes within 200 MiB, but its trees and the 195,000 to come past it. Refused in the
// first slice of the first round, before any tree joins the fit; judged by the round in hand only,
// the round grew in full first.
TEST(LoopGuard, TheRoundsStillToComeAreProjectedFromTheFirstSlice) {
  Data d = make_data(2000, false);
  VarnoltModel model;
  model.task = "regression";
  model.max_depth = 1;
  model.n_trees_per_round = 5000;
  model.subsample_rate = 0.5;
  const MemoryFigureScope figure(200 * (uint64_t{1} << 20));
  const std::string text = fit_refusal(model, d, 40);
  EXPECT_EQ(text.rfind("n_trees_per_round is 5000; the 195000 of the fit's 200000 trees still "
                       "to come after this round take at least ",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find(" bytes each, beside the first 4096 trees of this round at least "),
            std::string::npos)
      << text;
  EXPECT_EQ(model.trees.size(), 0u);
}

// What each charge counts, read from the refusal of a fit with 1 byte of memory: the least bytes
// an item of a round or a tree holds, each part of it what the path keeps.
struct ChargeCase {
  const char* name;
  uint64_t n_trees_per_round;
  double bagging_temperature;
  double dart_rate;
  uint64_t eval_rows;  // 0: none
  const char* starts;  // up to the bytes each
  const char* holds;   // what follows the bytes
  uint64_t (*each)();  // the bytes each, for 200 training rows and a sample of 100
};

uint64_t heap_of(uint64_t n, std::size_t size) { return heap_block_bytes(n * size); }

class Charges : public ::testing::TestWithParam<ChargeCase> {};

TEST_P(Charges, EachPartOfWhatAPathHolds) {
  const ChargeCase& c = GetParam();
  Data d = make_data(200, false);
  VarnoltModel model;
  model.task = "regression";
  model.max_depth = 2;
  model.n_trees_per_round = c.n_trees_per_round;
  model.subsample_rate = c.n_trees_per_round > 1 ? 0.5 : 1.0;
  model.bagging_temperature = c.bagging_temperature;
  model.dart_rate = c.dart_rate;
  model.early_stopping_rounds = 0;
  ASSERT_EQ(least_round_rows(model, 200), c.n_trees_per_round > 1 ? 100u : 200u);
  EvalSet eval;
  eval.n_rows = c.eval_rows;
  eval.bins.assign(c.eval_rows * 3, 0);
  eval.x.assign(c.eval_rows * 3, 0.0);
  eval.y.assign(c.eval_rows, 0.0);
  const MemoryFigureScope figure(1);
  const std::string text = refusal_of([&] {
    fit_boosting(model, d.binned, d.y, d.n, 3, 5, c.eval_rows > 0 ? &eval : nullptr, d.x, 3,
                 std::nullopt, std::nullopt, std::nullopt);
  });
  EXPECT_EQ(text.rfind(std::string(c.starts) + std::to_string(c.each()) + " bytes each" +
                           c.holds + ", so the fit would hold ",
                       0),
            0u)
      << text;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, Charges,
    ::testing::Values(
        // A parallel item: its drawn list, its result's copy of it, its leaf of every row, a
        // result and a tree.
        ChargeCase{"AParallelItem", 3, 0.0, 0.0, 0,
                   "n_trees_per_round is 3; a round's 3 trees take at least ",
                   " with the rows each is grown on and its leaf of every row",
                   [] {
                     return sizeof(RowList) + 2 * heap_of(100, 4) + heap_of(200, 4) +
                            sizeof(RoundTreeResult) + smallest_tree_bytes();
                   }},
        // A serial item: its drawn list and a tree; the leaf of every row is the round's.
        ChargeCase{"ASerialItem", 3, 1.0, 0.0, 0,
                   "n_trees_per_round is 3; a round's 3 trees take at least ",
                   " with the rows drawn for each, beside one leaf of every row that they share",
                   [] { return sizeof(RowList) + heap_of(100, 4) + smallest_tree_bytes(); }},
        // Dropout keeps a tree's outputs on the training rows and on the evaluation rows.
        ChargeCase{"DropoutOutputsOfBothSets", 1, 0.0, 0.05, 600, "n_rounds is 5; its 5 trees "
                   "take at least ", " with the 8 bytes a row dart_rate keeps for each",
                   [] {
                     return smallest_tree_bytes() + 2 * sizeof(std::vector<double>) +
                            heap_of(200, 8) + heap_of(600, 8);
                   }},
        ChargeCase{"DropoutOutputsOfTrainingRows", 1, 0.0, 0.05, 0, "n_rounds is 5; its 5 trees "
                   "take at least ", " with the 8 bytes a row dart_rate keeps for each",
                   [] {
                     return smallest_tree_bytes() + sizeof(std::vector<double>) +
                            heap_of(200, 8);
                   }}),
    [](const auto& p) { return std::string(p.param.name); });

// --- the guard inside a container ----------------------------------------------------------

// A container laid out as files: its group `/box/app` under a parent `/box`, each with a limit,
// what it holds and the page cache among that; the machine has 16 GiB available.
class Container {
 public:
  Container() {
    std::random_device seed;
    root_ = std::filesystem::temp_directory_path() / ("container_" + std::to_string(seed()));
    write("proc/meminfo", "MemTotal: 33554432 kB\nMemAvailable: 16777216 kB\n");
    write("proc/self/cgroup", "0::/box/app\n");
    write("proc/self/mountinfo", "30 23 0:26 / " + (root_ / "cg").string() +
                                     " rw,nosuid shared:4 - cgroup2 cgroup2 rw\n");
    write("proc/self/status", "VmSize:\t 1048576 kB\n");  // 1 GiB mapped
    group("box", "max", 0, 0);
    group("box/app", "max", 0, 0);
  }
  ~Container() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  void group(const std::string& dir, const std::string& limit, uint64_t usage, uint64_t cache) {
    write("cg/" + dir + "/memory.max", limit + "\n");
    write("cg/" + dir + "/memory.current", std::to_string(usage) + "\n");
    write("cg/" + dir + "/memory.stat", "anon " + std::to_string(usage - cache) +
                                            "\nactive_file " + std::to_string(cache / 4) +
                                            "\ninactive_file " + std::to_string(cache - cache / 4) +
                                            "\n");
  }
  MemorySources sources(uint64_t address_space_limit) const {
    return MemorySources{(root_ / "proc").string(), address_space_limit};
  }

 private:
  void write(const std::string& path, const std::string& text) const {
    const std::filesystem::path p = root_ / path;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  std::filesystem::path root_;
};

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

struct ContainerCase {
  const char* name;
  // The limits: the app's group at its 4 GiB limit with `cache` of it page cache, and the parent's
  // room beyond what it holds (0: no limit); the address space left beside the 1 GiB mapped
  // (0: no limit).
  uint64_t cache;
  uint64_t parent_room;
  uint64_t address_room;
  // The fit, on 2000 rows.
  const char* task;
  uint64_t rounds;
  uint64_t depth;
  uint64_t n_trees_per_round;
  double subsample_rate;
  double dart_rate;
  // The refusal's start and end, and what it names between; empty: the fit trains.
  const char* starts;
  const char* ends;
  const char* names = "";
  bool multi_output = false;  // multiclass: trees shared by the classes
  double bagging_temperature = 0.0;  // above 0: several trees a round grow one after another
};

class ContainerGuard : public ::testing::TestWithParam<ContainerCase> {};

TEST_P(ContainerGuard, RefusesOnlyWhatItsLimitsCannotHold) {
  const ContainerCase& c = GetParam();
  Container box;
  box.group("box/app", std::to_string(4 * kGiB), 4 * kGiB, c.cache);
  if (c.parent_room != 0) box.group("box", std::to_string(8 * kGiB), 8 * kGiB - c.parent_room, 0);
  const uint64_t address = c.address_room != 0 ? kGiB + c.address_room : UINT64_MAX;
  const MemorySourcesScope sources(box.sources(address));
  const bool multiclass = std::string(c.task) == "multiclass";
  Data d = make_data(2000, multiclass);
  VarnoltModel model;
  model.task = c.task;
  model.max_depth = c.depth;
  model.n_trees_per_round = c.n_trees_per_round;
  model.subsample_rate = c.subsample_rate;
  model.dart_rate = c.dart_rate;
  model.multi_output_tree = c.multi_output;
  model.bagging_temperature = c.bagging_temperature;
  const std::string text = fit_refusal(model, d, c.rounds);
  if (std::string(c.starts).empty()) {
    EXPECT_EQ(text, "");
    EXPECT_EQ(model.trees.size(), c.rounds * c.n_trees_per_round * (multiclass ? 3 : 1));
    return;
  }
  EXPECT_EQ(text.rfind(c.starts, 0), 0u) << text;
  const std::string ends(c.ends);
  EXPECT_TRUE(text.size() >= ends.size() && text.compare(text.size() - ends.size(),
                                                         ends.size(), ends) == 0)
      << text;
  EXPECT_NE(text.find(c.names), std::string::npos) << text;
  // Refused before the trees took what was asked for.
  EXPECT_LT(model.trees.size(), 5u);
}

constexpr const char* kGroupEnd =
    "bytes of memory the limits of this process's control group (cgroup) left it when the fit "
    "began";
constexpr const char* kAddressEnd =
    "bytes of address space this process's limit (RLIMIT_AS, ulimit -v) left it when the fit "
    "began";

INSTANTIATE_TEST_SUITE_P(
    Limits, ContainerGuard,
    ::testing::Values(
        // The group sits at its limit, all of it page cache but 10 MiB: the kernel frees the
        // cache, so fits of a few MiB of trees train.
        ContainerCase{"PageCacheAtTheLimitTrains", 4 * kGiB - 10 * kMiB, 0, 0, "regression", 300,
                      6, 1, 1.0, 0.0, "", ""},
        ContainerCase{"PageCacheAtTheLimitTrainsClasses", 4 * kGiB - 10 * kMiB, 0, 0,
                      "multiclass", 100, 6, 1, 1.0, 0.0, "", ""},
        // Room in the app's own group, but its parent has 64 MiB left.
        ContainerCase{"ANestedLimitRefuses", 4 * kGiB, 64 * kMiB, 0, "regression", 100000, 1, 1,
                      1.0, 0.0, "n_rounds is 100000; its first tree takes at least ", kGroupEnd},
        ContainerCase{"TheAddressSpaceLimitRefuses", 4 * kGiB, 0, 64 * kMiB, "regression",
                      100000, 1, 1, 1.0, 0.0,
                      "n_rounds is 100000; its first tree takes at least ", kAddressEnd},
        // 10000 items, each two lists of 1000 rows and a leaf of each of 2000 rows beside its
        // tree and result: 1.9e8 bytes before any grows, past 128 MiB of address space.
        ContainerCase{"ARoundsItemsRefusedBeforeTheyDrawRows", 4 * kGiB, 0, 128 * kMiB,
                      "regression", 2, 1, 10000, 0.5, 0.0,
                      "n_trees_per_round is 10000; a round's 10000 trees take at least ",
                      kAddressEnd},
        // Shared class trees: each item its list and split rows, its leaf of every row and a
        // tree with a copy for each of 3 classes, 2.1e8 bytes for 10000 items.
        ContainerCase{"ASharedRoundsItemsRefusedBeforeTheyDrawRows", 4 * kGiB, 0, 128 * kMiB,
                      "multiclass", 2, 1, 10000, 0.5, 0.0,
                      "n_trees_per_round is 10000; a round's 10000 trees take at least ",
                      kAddressEnd, "", true},
        // Grown one after another, a round's 10000 trees hold their drawn lists of 1000 rows and
        // one leaf of every row between them, 5.4e7 bytes at the least: they train where items
        // grown together would not; 100000 of them are refused before they draw.
        ContainerCase{"ASerialRoundsTreesTrainWithinWhatTheyHold", 4 * kGiB, 0, 128 * kMiB,
                      "regression", 1, 1, 10000, 0.5, 0.0, "", "", "", false, 1.0},
        ContainerCase{"ASerialRoundsListsRefusedBeforeTheyDraw", 4 * kGiB, 0, 128 * kMiB,
                      "regression", 1, 1, 100000, 0.5, 0.0,
                      "n_trees_per_round is 100000; a round's 100000 trees take at least ",
                      kAddressEnd,
                      " bytes each with the rows drawn for each, beside one leaf of every row "
                      "that they share, so ",
                      false, 1.0},
        // Dropout keeps 16 KB of outputs per tree of 2000 rows: 5000 trees are 8e7 bytes.
        ContainerCase{"DropoutOutputsRefusedBeforeTheFirstTree", 4 * kGiB, 64 * kMiB, 0,
                      "regression", 5000, 1, 1, 1.0, 0.05,
                      "n_rounds is 5000; its 5000 trees take at least ", kGroupEnd,
                      " bytes each with the 8 bytes a row dart_rate keeps for each, so "}),
    [](const auto& p) { return std::string(p.param.name); });

// The count check at entry judges by the figures the guard reads: the container's limits with its
// page cache counted free and the address space, read only once the counts could come near them.
// The arrays a fit makes for its rows before its first tree count beside its trees: a fit of many
// classes passes a container's limit with them alone.
struct EntryCase {
  const char* name;
  const char* task;
  uint64_t n_rows;
  uint64_t n_classes;
  uint64_t n_trees_per_round;
  uint64_t rounds;
  // The app's group: its limit, what it holds and the page cache among that (limit 0: none); the
  // address space left beside the 1 GiB mapped (0: no limit).
  uint64_t limit;
  uint64_t usage;
  uint64_t cache;
  uint64_t address_room;
  const char* starts;  // empty: accepted
  const char* ends = "";
};

class EntryCounts : public ::testing::TestWithParam<EntryCase> {};

TEST_P(EntryCounts, JudgeByTheLimitsTheGuardReads) {
  const EntryCase& c = GetParam();
  Container box;
  if (c.limit != 0) box.group("box/app", std::to_string(c.limit), c.usage, c.cache);
  const MemorySourcesScope sources(
      box.sources(c.address_room != 0 ? kGiB + c.address_room : UINT64_MAX));
  VarnoltModel model;
  model.task = c.task;
  model.n_trees_per_round = c.n_trees_per_round;
  const FitCounts counts{.n_rounds = c.rounds,
                         .n_rows = c.n_rows,
                         .n_columns = 10,
                         .n_classes = c.n_classes,
                         .memory = MemoryBound::of_process()};
  const std::string text = refusal_of([&] { check_fit_counts(model, counts); });
  if (std::string(c.starts).empty()) {
    EXPECT_EQ(text, "");
    return;
  }
  EXPECT_EQ(text.rfind(c.starts, 0), 0u) << text;
  const std::string ends(c.ends);
  EXPECT_TRUE(text.size() >= ends.size() &&
              text.compare(text.size() - ends.size(), ends.size(), ends) == 0)
      << text;
}

INSTANTIATE_TEST_SUITE_P(
    Limits, EntryCounts,
    ::testing::Values(
        // 200 classes of 400,000 rows: margins and probabilities of 1.28e9 bytes, past a 1 GiB
        // group holding 100 MiB; its 600 trees are nothing beside them.
        EntryCase{"ClassesPastAGroupsLimit", "multiclass", 400000, 200, 1, 3, kGiB, 100 * kMiB, 0,
                  0,
                  "y holds 200 classes; the margins, probabilities, gradients and hessians of the "
                  "fit's 400000 rows, with their codes, classes, row lists and leaves, take "
                  "1.3e+09 bytes as its first tree grows, so with its 600 trees of at least ",
                  "bytes or more, more than the 9.7e+08 bytes of memory the limits of this "
                  "process's control group (cgroup) left it when the fit began"},
        EntryCase{"ClassesPastTheAddressSpace", "multiclass", 400000, 200, 1, 3, 0, 0, 0, kGiB,
                  "y holds 200 classes; the margins, probabilities, gradients and hessians of the "
                  "fit's 400000 rows, with their codes, classes, row lists and leaves, take "
                  "1.3e+09 bytes as its first tree grows, so with its 600 trees of at least ",
                  "more than the 1.1e+09 bytes of address space this process's limit (RLIMIT_AS, "
                  "ulimit -v) left it when the fit began"},
        // The same group at its limit, all but 100 MiB of 2 GiB page cache: room for them.
        EntryCase{"ClassesWithinAGroupFullOfPageCache", "multiclass", 400000, 200, 1, 3, 2 * kGiB,
                  2 * kGiB, 2 * kGiB - 100 * kMiB, 0, ""},
        EntryCase{"FewClassesWithinAGroupsLimit", "multiclass", 400000, 3, 1, 3, kGiB,
                  100 * kMiB, 0, 0, ""},
        // 50 classes of 1,100,000 rows: tables of 9e8 bytes fit the 9.7e8 the group leaves, but
        // not with the codes of 10 columns, the classes, row lists and leaves, and what the
        // allocator keeps, 123 bytes a row more.
        EntryCase{"ClassesWithTheirRowListsPastAGroupsLimit", "multiclass", 1100000, 50, 1, 3,
                  kGiB, 100 * kMiB, 0, 0,
                  "y holds 50 classes; the margins, probabilities, gradients and hessians of the "
                  "fit's 1100000 rows, with their codes, classes, row lists and leaves, take "
                  "1e+09 bytes as its first tree grows, so with its 150 trees of at least ",
                  "(cgroup) left it when the fit began"},
        EntryCase{"FewerRowsWithTheirRowListsWithinAGroupsLimit", "multiclass", 950000, 50, 1, 3,
                  kGiB, 100 * kMiB, 0, 0, ""},
        // A single output holds margins, gradients and hessians: 24 bytes a row.
        EntryCase{"RowsPastAGroupsLimit", "regression", 50000000, 1, 1, 3, kGiB, 100 * kMiB, 0, 0,
                  "x has 50000000 rows; the margins, gradients and hessians of the fit's 50000000 "
                  "rows take 1.2e+09 bytes before its first tree, so with its 3 trees of at "
                  "least ",
                  "(cgroup) left it when the fit began"},
        EntryCase{"TreesPastAGroupsLimit", "regression", 1000, 1, 1000000, 1000, kGiB,
                  100 * kMiB, 0, 0,
                  "n_trees_per_round is 1000000; 1000 rounds of 1000000 trees hold 1000000000 "
                  "trees of at least ",
                  "(cgroup) left it when the fit began"},
        // A group full past its cache leaves nothing: a fit of 2.4e6 bytes is refused (its
        // trees alone past the 1 byte left), and a tiny fit never reads the group.
        EntryCase{"AFullGroupRefusesAFitPastAMebibyte", "regression", 100000, 1, 1, 10, kGiB,
                  kGiB + 5, 0, 0, "n_rounds is 10; 10 rounds of 1 tree hold 10 trees of at least ",
                  "more than the 1 bytes of memory the limits of this process's control group "
                  "(cgroup) left it when the fit began"},
        EntryCase{"ATinyFitNeverReadsTheFigures", "regression", 100, 1, 1, 10, kGiB, kGiB + 5, 0,
                  0, ""}),
    [](const auto& p) { return std::string(p.param.name); });

// The workers a fit's pool starts map their stacks and allocator arenas, address space that a
// limit on it (RLIMIT_AS) feels and a group's limit does not: the same counts are refused by the
// one, naming the workers, and let through by the other.
TEST(EntryCounts, TheWorkersAFitStartsReserveAddressSpaceAlone) {
  const uint64_t threads = 64;
  const uint64_t workers = unstarted_workers(threads);
  ASSERT_GT(workers, 0u);
  VarnoltModel model;
  model.task = "multiclass";
  const auto refusal = [&](uint64_t address_room, uint64_t group_limit) {
    Container box;
    if (group_limit != 0) box.group("box/app", std::to_string(group_limit), 0, 0);
    const MemorySourcesScope sources(
        box.sources(address_room != 0 ? kGiB + address_room : UINT64_MAX));
    const FitCounts counts{.n_rounds = 3,
                           .n_rows = 400000,
                           .n_columns = 10,
                           .n_classes = 50,
                           .memory = MemoryBound::of_process(),
                           .threads = threads};
    return refusal_of([&] { check_fit_counts(model, counts); });
  };
  // 3.8e8 bytes for the rows and 6.7e7 for the threads, within 1 GiB, past it with the reserve.
  const std::string text = refusal(kGiB, 0);
  const std::string named = ", and the " + std::to_string(workers) +
                            (workers == 1 ? " worker thread the fit starts reserves "
                                          : " worker threads the fit starts reserve ");
  EXPECT_EQ(text.rfind("y holds 50 classes; ", 0), 0u) << text;
  EXPECT_NE(text.find(named), std::string::npos) << text;
  EXPECT_NE(text.find(" bytes of address space beside them, more than the 1.1e+09 bytes of "
                      "address space this process's limit (RLIMIT_AS, ulimit -v) left it when "
                      "the fit began"),
            std::string::npos)
      << text;
  EXPECT_EQ(refusal(0, kGiB), "");
  // With room for the reserve too, the address space lets them through.
  EXPECT_EQ(refusal(kGiB + workers * worker_address_space(), 0), "");
}

}  // namespace
}  // namespace varnolt
