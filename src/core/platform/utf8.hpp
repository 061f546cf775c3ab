// utf8.hpp: whether a byte string is well-formed UTF-8 (environment values and model-file text).
#pragma once

#include <string_view>

namespace varnolt {

// Well-formed UTF-8 as Unicode defines it: no overlong forms, no surrogates, nothing past U+10FFFF,
// no truncated sequence.
bool valid_utf8(std::string_view s);

}  // namespace varnolt
