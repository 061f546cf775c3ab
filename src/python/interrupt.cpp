// interrupt.cpp: the SIGINT watch of a fit and the KeyboardInterrupt it ends in.
#include "interrupt.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "errors.hpp"
#include "py_ref.hpp"
#include "python.hpp"

namespace varnolt::py {

namespace {

// One watch at a time (only the main thread installs one, and it is inside that fit until the
// watch ends), so the flag and the replaced action are process-wide. The handler reads
// `g_previous` only while the watch it belongs to is installed.
std::atomic<bool> g_stop{false};
struct sigaction g_previous;
bool g_active = false;  // guarded by the interpreter lock

// Async-signal-safe: an atomic store and Python's own handler, which only marks the signal (for
// the interpreter and its wake-up descriptor) and may run on any thread.
extern "C" void on_sigint(int signal, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  g_stop.store(true, std::memory_order_relaxed);
  if ((g_previous.sa_flags & SA_SIGINFO) != 0) {
    if (g_previous.sa_sigaction != nullptr) g_previous.sa_sigaction(signal, info, context);
  } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(signal);
  }
  errno = saved_errno;
}

// The questions below run Python code, which runs pending signal handlers: a failure is an
// exception the call must end with (a KeyboardInterrupt among them), never one to clear.

// Whether SIGINT reaches Python's default handler, the one that raises KeyboardInterrupt. A
// program that ignores the signal or handles it itself keeps what it asked for: the fit runs on
// and its handler runs when the call returns, as before.
bool default_sigint_handling() {
  PyRef module = PyRef::steal(check(PyImport_ImportModule("_signal")));
  PyRef getsignal = PyRef::steal(check(PyObject_GetAttrString(module.get(), "getsignal")));
  PyRef handler = PyRef::steal(check(PyObject_CallFunction(getsignal.get(), "i", SIGINT)));
  PyRef default_handler =
      PyRef::steal(check(PyObject_GetAttrString(module.get(), "default_int_handler")));
  return handler.get() == default_handler.get();
}

// Python runs signal handlers only in the main thread of the main interpreter, the one place a
// watch can hand the signal back to. Public calls only: the interpreter's own test for this is no
// longer exported from 3.13 on.
bool on_main_thread() {
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) return false;
  PyRef threading = PyRef::steal(check(PyImport_ImportModule("threading")));
  PyRef main = PyRef::steal(check(PyObject_CallMethod(threading.get(), "main_thread", nullptr)));
  PyRef ident = PyRef::steal(check(PyObject_GetAttrString(main.get(), "ident")));
  const unsigned long main_ident = PyLong_AsUnsignedLong(ident.get());
  if (main_ident == static_cast<unsigned long>(-1) && PyErr_Occurred() != nullptr) {
    throw_python_error();
  }
  return main_ident == PyThread_get_thread_ident();
}

}  // namespace

InterruptWatch::InterruptWatch() {
  // A Ctrl-C from before the watch (the call's first moments) waits in Python's own flag: its
  // handler raises now and the call ends before any work.
  check_status(PyErr_CheckSignals());
  if (g_active || !on_main_thread() || !default_sigint_handling()) return;
  struct sigaction current;
  if (sigaction(SIGINT, nullptr, &current) != 0) return;
  // Python's handler is a function; anything else is left alone.
  const bool plain = (current.sa_flags & SA_SIGINFO) == 0;
  if (plain && (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN)) return;
  g_previous = current;
  g_stop.store(false, std::memory_order_relaxed);
  struct sigaction watch = current;  // the same mask and flags, our function
  watch.sa_flags |= SA_SIGINFO;
  watch.sa_sigaction = on_sigint;
  if (sigaction(SIGINT, &watch, nullptr) != 0) return;
  g_active = true;
  installed_ = true;
  // Read with the lock held, as the fit's other variables are.
  test_sigint_at_fit_end_ = std::getenv("VARNOLT_TEST_SIGINT_AT_FIT_END") != nullptr;
}

InterruptWatch::~InterruptWatch() {
  if (!installed_) return;
  sigaction(SIGINT, &g_previous, nullptr);
  g_active = false;
}

StopToken InterruptWatch::token() const noexcept {
  return installed_ ? StopToken(&g_stop) : StopToken();
}

void InterruptWatch::test_sigint_at_fit_end() const noexcept {
  // raise() returns once the handler ran: the stop flag is set when this returns.
  if (installed_ && test_sigint_at_fit_end_) std::raise(SIGINT);
}

void set_keyboard_interrupt() noexcept {
  if (PyErr_CheckSignals() != 0 && PyErr_Occurred() != nullptr) return;
  PyErr_SetNone(PyExc_KeyboardInterrupt);
}

}  // namespace varnolt::py
