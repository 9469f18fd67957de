/*
 * Gathers a number one character at a time as significant digits and a power of ten, then converts
 * it on request to int64, double or decimal128 text. Reset() comes before each number, and the
 * sign before the first integer digit. Digits past the cap only move the scale or set a flag, so
 * memory stays bounded.
 */
#include "json/number.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace leaseq::json {
namespace {

// Far beyond any double's exponent, small enough that sums never overflow.
constexpr int64_t kExpCap = int64_t{1} << 40;

int64_t Clamp(int64_t v) { return v > kExpCap ? kExpCap : (v < -kExpCap ? -kExpCap : v); }

}  // namespace

void Number::Reset() {
  negative_ = false;
  integer_ = true;
  int_text_long_ = false;
  sticky_ = false;
  exp_negative_ = false;
  int_text_.clear();  // keeps capacity: one number after another costs no allocation
  digits_.clear();
  scale_ = 0;
  exp_ = 0;
}

void Number::AddIntDigit(char d) {
  // A sign and 19 digits take 20 characters, so a literal without leading zeros that outgrows 21
  // cannot fit int64.
  if (int_text_.size() < 21) {
    if (int_text_.empty() && negative_) int_text_ += '-';
    int_text_ += d;
  } else {
    int_text_long_ = true;
  }
  if (digits_.empty() && d == '0') return;
  if (digits_.size() < kMaxDigits) {
    digits_ += d;
  } else {
    scale_ = Clamp(scale_ + 1);
    sticky_ |= d != '0';
  }
}

// "0.05" takes scale_ to -1 for the zero and -2 for the 5, giving 5 * 10^-2. A digit dropped past
// the cap leaves the scale alone.
void Number::AddFracDigit(char d) {
  integer_ = false;
  if (digits_.empty() && d == '0') {
    scale_ = Clamp(scale_ - 1);
  } else if (digits_.size() < kMaxDigits) {
    digits_ += d;
    scale_ = Clamp(scale_ - 1);
  } else {
    sticky_ |= d != '0';
  }
}

void Number::AddExpDigit(char d) { exp_ = Clamp(exp_ * 10 + (d - '0')); }

bool Number::ToInt64(int64_t* out) const {
  if (!integer_ || int_text_long_) return false;
  const char* end = int_text_.data() + int_text_.size();
  auto [ptr, ec] = std::from_chars(int_text_.data(), end, *out);
  return ec == std::errc() && ptr == end;
}

bool Number::ToDecimal128Text(std::string* out) const {
  constexpr size_t kDigits = 34;
  constexpr int64_t kMaxExponent = 6111;
  if (!integer_ || sticky_ || digits_.empty()) return false;
  const int64_t total = static_cast<int64_t>(digits_.size()) + scale_;
  std::string coefficient;
  int64_t exponent = 0;
  if (total <= static_cast<int64_t>(kDigits)) {
    coefficient = digits_;  // every digit, trailing zeros too
  } else {
    // 1 and 40 zeros has total 41 and becomes 1E+40. An exponent above 6111 turns into coefficient
    // zeros: 1E+6120 becomes 1000000000E+6111.
    const size_t significant = digits_.find_last_not_of('0') + 1;
    coefficient = digits_.substr(0, significant);
    exponent = total - static_cast<int64_t>(significant);
    if (exponent > kMaxExponent) {
      if (exponent - kMaxExponent > static_cast<int64_t>(kDigits)) return false;
      coefficient.append(static_cast<size_t>(exponent - kMaxExponent), '0');
      exponent = kMaxExponent;
    }
  }
  if (coefficient.size() > kDigits) return false;
  out->assign(negative_ ? 1 : 0, '-');
  *out += coefficient;
  *out += "E+";
  *out += std::to_string(exponent);
  return true;
}

bool Number::ToDouble(double* out) const {
  const double zero = negative_ ? -0.0 : 0.0;
  if (digits_.empty()) {
    *out = zero;
    return true;
  }
  int64_t scale = Clamp(scale_ + (exp_negative_ ? -exp_ : exp_));
  int64_t magnitude = static_cast<int64_t>(digits_.size()) + scale;  // value < 10^magnitude
  if (magnitude > 310) return false;
  if (magnitude < -400) {
    *out = zero;
    return true;
  }
  std::string text = digits_;
  if (sticky_) {
    // One more non-zero digit stands for all dropped ones, so a value just above the midpoint of
    // two doubles does not round as a tie.
    text += '1';
    --scale;
  }
  text += 'e';
  text += std::to_string(scale);
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports overflow and underflow alike; the magnitude tells them apart, and
    // underflow becomes zero.
    if (magnitude > 0) return false;
    v = 0;
  } else if (ec != std::errc()) {
    return false;
  }
  if (!std::isfinite(v)) return false;
  *out = negative_ ? -v : v;
  return true;
}

}  // namespace leaseq::json
