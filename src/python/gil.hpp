// gil.hpp: releasing the interpreter lock around work that touches no Python object.
#pragma once

#include <utility>

#include "python.hpp"

namespace varnolt::py {

// Releases the lock for its lifetime; the destructor takes it back before an exception thrown by
// the work reaches `guarded`, so failures are always converted with the lock held.
class GilRelease {
 public:
  GilRelease() noexcept : state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// Runs work() without the lock. All inputs must already be owned C++ copies.
template <class F>
decltype(auto) without_gil(F&& work) {
  GilRelease release;
  return std::forward<F>(work)();
}

}  // namespace varnolt::py
