// failure.cpp: the internal-failure raiser.
#include "platform/failure.hpp"

namespace varnolt {

void internal_failure(const std::string& message) { throw InternalFailure(message); }

}  // namespace varnolt
