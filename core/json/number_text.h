#pragma once
// The decimal texts of floating-point numbers: the shortest digits that read back as the same
// value, laid out as the JSON writer and the reader's error texts need them.

#include <string>

namespace core::json {

// Appends the JSON text of a finite value: the shortest digits that read back as the same double
// (or float), in plain notation with a fraction ("100.0", "0.25", "0.0001") while the decimal
// point stays within 16 digits of the first one (13 for a float), and as "1e-7" or "1.5e300"
// beyond that. Minus zero is "-0.0".
void append_float(std::string& out, double value);
void append_float(std::string& out, float value);

// The value as "invalid type: floating point `...`" shows it: the shortest digits in plain
// notation, never an exponent, with ".0" added when there is no fraction ("1.5", "100.0",
// "18446744073709551616.0", "-0.0").
std::string display_float(double value);

} // namespace core::json
