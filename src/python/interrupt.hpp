// interrupt.hpp: Ctrl-C during a fit. The fit runs with the interpreter lock released, where
// Python's own SIGINT handler can only mark the signal for the interpreter to act on once the
// call returns; a watch around the fit stands in front of that handler, passes every signal on to
// it and also raises the fit's stop flag, which the core polls between rounds and passes.
#pragma once

#include "platform/stop.hpp"

namespace varnolt::py {

// Lives for one fit, from the call's first moments (before its arguments are copied); built and
// destroyed with the interpreter lock held. Building it first runs the signal handlers Python has
// pending: one that raises (the default SIGINT handler raises KeyboardInterrupt) ends the call with
// its exception, thrown as PythonError. Watches only on the main thread of the main interpreter
// (the only place Python delivers SIGINT) while Python's default SIGINT handling is in place;
// elsewhere, and while another watch is active, it does nothing and its token never asks for a
// stop.
class InterruptWatch {
 public:
  InterruptWatch();
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  StopToken token() const noexcept;

  // For the tests of a fit's last moments, which no signal sent from outside can hit reliably:
  // when VARNOLT_TEST_SIGINT_AT_FIT_END was set as the watch began, sends SIGINT to the calling
  // thread, as a Ctrl-C at that point would arrive. Does nothing otherwise, or while the watch is
  // not installed. Any thread, without the interpreter lock.
  void test_sigint_at_fit_end() const noexcept;

 private:
  bool installed_ = false;
  bool test_sigint_at_fit_end_ = false;
};

// The Python side of a fit that stopped with Interrupted: runs the pending signal handlers (the
// default one raises KeyboardInterrupt) and sets KeyboardInterrupt when none raised anything.
// Call with the lock held.
void set_keyboard_interrupt() noexcept;

}  // namespace varnolt::py
