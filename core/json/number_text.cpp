#include "core/json/number_text.h"

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>

namespace core::json {
namespace {

// The shortest decimal digits of |value| (no leading or trailing zeros) and the place of the
// decimal point: |value| = 0.DIGITS x 10^point.
struct Decimal {
  char digits[32];
  int length = 0;
  int point = 0;
};

template <class F> Decimal shortest(F value) {
  char buf[64];
  const auto r =
      std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  assert(r.ec == std::errc());
  // "d.ddde+XX" or "de-XX"
  Decimal d;
  const char* p = buf;
  for (; p < r.ptr && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.length++] = *p;
  }
  int exp = 0;
  std::from_chars(p + 1 + (p[1] == '+'), r.ptr, exp);
  while (d.length > 1 && d.digits[d.length - 1] == '0')
    --d.length;
  d.point = exp + 1;
  return d;
}

// The layout of the JSON writer: plain notation while the point stays within `max_point` digits
// (and no more than `max_zeros` zeros follow "0."), exponent notation beyond.
template <class F> void append_layout(std::string& out, F value, int max_point, int min_point) {
  assert(std::isfinite(value));
  if (std::signbit(value)) out += '-';
  if (value == 0) {
    out += "0.0";
    return;
  }
  const Decimal d = shortest(value);
  const int length = d.length;
  const int kk = d.point;
  const int k = kk - length;
  if (0 <= k && kk <= max_point) {
    out.append(d.digits, length);
    out.append(k, '0');
    out += ".0";
  } else if (0 < kk && kk <= max_point) {
    out.append(d.digits, kk);
    out += '.';
    out.append(d.digits + kk, length - kk);
  } else if (min_point < kk && kk <= 0) {
    out += "0.";
    out.append(-kk, '0');
    out.append(d.digits, length);
  } else {
    out += d.digits[0];
    if (length > 1) {
      out += '.';
      out.append(d.digits + 1, length - 1);
    }
    out += 'e';
    char exp[8];
    const auto r = std::to_chars(exp, exp + sizeof exp, kk - 1);
    out.append(exp, r.ptr);
  }
}

} // namespace

void append_float(std::string& out, double value) { append_layout(out, value, 16, -5); }
void append_float(std::string& out, float value) { append_layout(out, value, 13, -6); }

std::string display_float(double value) {
  std::string out;
  if (std::signbit(value)) out += '-';
  if (value == 0) return out + "0.0";
  const Decimal d = shortest(value);
  if (d.point >= d.length) {
    out.append(d.digits, d.length);
    out.append(d.point - d.length, '0');
    out += ".0";
  } else if (d.point > 0) {
    out.append(d.digits, d.point);
    out += '.';
    out.append(d.digits + d.point, d.length - d.point);
  } else {
    out += "0.";
    out.append(-d.point, '0');
    out.append(d.digits, d.length);
  }
  return out;
}

} // namespace core::json
