// subtree_tasks.hpp: the node-loop drivers shared by the depth-wise and honest growers: the serial
// stack loop and the recursion that grows the two subtrees of a large split as parallel tasks.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "platform/pool.hpp"

namespace varnolt {

// Depth beyond which the recursion hands over to the stack loop.
constexpr std::size_t kSubtreeTaskDepth = 48;

// The node loop over the tasks on `stack` and every task they create, last in first out (the left
// subtree first). step(t, kids) closes t and returns false, or splits it, fills kids (left, right)
// and returns true.
template <class Task, class Step>
void grow_from_stack(std::vector<Task>& stack, Step& step) {
  Task kids[2];
  while (!stack.empty()) {
    Task t = std::move(stack.back());
    stack.pop_back();
    if (!step(t, kids)) continue;
    stack.push_back(std::move(kids[1]));
    stack.push_back(std::move(kids[0]));
  }
}

// The subtree under `t` with the two subtrees of every split of at least min_rows rows (rows(t)
// before the split) grown as parallel tasks. new_step() makes a step with its own
// scratch for each task. Node ids then follow the order in which the tasks split: the caller
// renumbers them afterwards.
template <class Task, class NewStep, class Rows>
void grow_subtree_as_tasks(Task t, const NewStep& new_step, const Rows& rows,
                           std::size_t min_rows) {
  auto step = new_step();
  Task kids[2];
  const std::size_t n = rows(t);
  if (!step(t, kids)) return;
  if (n >= min_rows && t.depth < kSubtreeTaskDepth) {
    join([&] { grow_subtree_as_tasks(std::move(kids[0]), new_step, rows, min_rows); },
         [&] { grow_subtree_as_tasks(std::move(kids[1]), new_step, rows, min_rows); });
    return;
  }
  std::vector<Task> stack;
  stack.push_back(std::move(kids[1]));
  stack.push_back(std::move(kids[0]));
  grow_from_stack(stack, step);
}

}  // namespace varnolt
