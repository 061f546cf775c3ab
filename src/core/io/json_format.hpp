// json_format.hpp: the text forms of the model file's scalars: shortest round-trip floats laid out
// for float64 and float32, JSON string escapes, and the quoted display of a string in a message.
#pragma once

#include <string>
#include <string_view>

namespace varnolt {

// Finite values only. Shortest digits that read back as the same value (ties to the even digit);
// plain notation for decimal exponents -5..15, else "d.ddde+X" ("1e+16", "0.00001", "-0.0").
void append_f64(std::string& out, double value);
// As append_f64 from the shortest float32 digits; plain notation for decimal exponents -6..12.
void append_f32(std::string& out, float value);
std::string format_f64(double value);
std::string format_f32(float value);

// The double-quoted JSON string for `text`: `"` and `\` escaped, 0x08/0x0C/0x0A/0x0D/0x09 as \b \f
// \n \r \t, other bytes below 0x20 as \u00XX; every other byte (0x7F, UTF-8 sequences) unchanged.
void append_json_string(std::string& out, std::string_view text);

// The display of a decoded string in an "invalid type" message: between double quotes, with the
// quote, backslash, tab, line feed, carriage return and NUL escaped by a backslash, and \u{hex} for
// other control, invisible and combining characters. `text` is valid
// UTF-8 (the reader checks every string it describes).
std::string quote_for_message(std::string_view text);

}  // namespace varnolt
