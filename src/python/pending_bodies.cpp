// pending_bodies.cpp: entries whose bodies have not been built yet. Each raises
// NotImplementedError naming itself; a body moves out of this file when it is built.
#include <string>

#include "bodies.hpp"
#include "errors.hpp"

namespace varnolt::py {

namespace {
[[noreturn, maybe_unused]] void not_built(const char* entry) {
  raise(PyExc_NotImplementedError, std::string(entry) + " is not implemented yet");
}
}  // namespace

}  // namespace varnolt::py
