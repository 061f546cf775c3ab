// failure.hpp: the exception kinds the core throws; the Python layer maps each to one Python class.
#pragma once

#include <stdexcept>
#include <string>

namespace varnolt {

// A broken internal invariant (index out of range, impossible length). At the Python boundary its
// message goes to standard error and it surfaces as a BaseException subclass, so that ordinary
// `except Exception` handlers do not swallow a bug.
struct InternalFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Failures that callers are expected to handle; each maps to the Python exception of the same name.
struct ValueError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct TypeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct RuntimeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct OsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct OverflowError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The caller asked a long computation to stop (StopToken): Python's KeyboardInterrupt.
struct Interrupted : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void internal_failure(const std::string& message);

// A number as failure messages write it: the shortest text that reads back as v ("2", "-0.5",
// "1e+308", "nan", "inf").
std::string number_text(double v);
// A large amount as failure messages give it: two significant digits ("6.3e+13").
std::string rough_number_text(double v);

// Cheap invariant check for entry points of hot loops; never inside the loop itself.
#define VARNOLT_CHECK(cond, message)                  \
  do {                                                \
    if (!(cond)) ::varnolt::internal_failure(message); \
  } while (0)

}  // namespace varnolt
