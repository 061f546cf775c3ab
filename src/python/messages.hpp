// messages.hpp: the texts of the Python layer that are ours to choose, kept in one place.
#pragma once

namespace varnolt::py::msg {

// A str is a sequence of str, but never a list of options or flags.
inline constexpr const char* kStrIsNotAList = "a str cannot be converted to a list";
// Receiver check of the module's execution step.
inline constexpr const char* kModuleTypeName = "module";
inline constexpr const char* kAllNotAList = "the module's __all__ is not a list";
// Name of the class that array arguments must be instances of.
inline constexpr const char* kArray1D = "numpy.ndarray[float64, ndim=1]";
inline constexpr const char* kArray2D = "numpy.ndarray[float64, ndim=2]";
inline constexpr const char* kOutOfRangeInteger = "out of range integral type conversion attempted";
inline constexpr const char* kAlreadyBorrowed = "Already borrowed";
inline constexpr const char* kAlreadyMutablyBorrowed = "Already mutably borrowed";
// Internal failures: the class (derived from BaseException, not exported) and its texts.
inline constexpr const char* kInternalErrorClass = "varnolt.VarnoltInternalError";
inline constexpr const char* kInternalErrorDoc =
    "A broken internal invariant of varnolt (a bug, not a problem with the input).";
inline constexpr const char* kInternalErrorGeneric = "internal failure without a message";
inline constexpr const char* kOutOfMemory = "memory allocation failed";
inline constexpr const char* kStderrPrefix = "varnolt: internal failure: ";
inline constexpr const char* kUncaughtInternalFailure =
    "varnolt: an internal failure was not caught at the boundary between the module and the "
    "interpreter";

}  // namespace varnolt::py::msg
