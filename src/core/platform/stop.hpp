// stop.hpp: a request from outside a long computation (Ctrl-C at the Python prompt) to end it
// early, polled between its rounds and passes.
#pragma once

#include <atomic>

#include "platform/failure.hpp"

namespace varnolt {

// A view of a flag that the caller sets (from any thread or from a signal handler) when the work
// must stop; a default token never asks. Copied freely into the records the loops carry. Polling
// is one relaxed load, so the poll points cost nothing measurable between rounds and passes.
class StopToken {
 public:
  StopToken() = default;
  explicit StopToken(const std::atomic<bool>* flag) noexcept : flag_(flag) {}

  bool requested() const noexcept {
    return flag_ != nullptr && flag_->load(std::memory_order_relaxed);
  }
  // Ends the work with Interrupted once a stop was asked for. Throw points sit where a fit that
  // fails is simply dropped: the caller gives the model back as it was before the call.
  void throw_if_requested() const {
    if (requested()) throw Interrupted("the fit was interrupted");
  }

 private:
  static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler sets the flag");
  const std::atomic<bool>* flag_ = nullptr;
};

}  // namespace varnolt
