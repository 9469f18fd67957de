// A JSON number as read from a stream, kept in bounded space however long its text is.
#pragma once

#include <cstdint>
#include <string>

namespace leaseq::json {

class Number {
 public:
  // Enough significant digits to round any decimal to the nearest double correctly; later
  // digits only matter as "something non-zero follows".
  static constexpr size_t kMaxDigits = 800;

  void Reset();
  void AddSign() { negative_ = true; }
  void AddIntDigit(char d);
  void AddFracDigit(char d);
  void StartExponent() { integer_ = false; }
  void AddExpSign(bool negative) { exp_negative_ = negative; }
  void AddExpDigit(char d);

  // No fraction and no exponent in the text.
  bool IsIntegerLiteral() const { return integer_; }
  // The integer literal's value; false when it is not an integer literal or outside int64.
  bool ToInt64(int64_t* out) const;
  // The nearest double; false when it overflows.
  bool ToDouble(double* out) const;
  // The integer literal "-0", which an integer cannot hold.
  bool IsNegativeZero() const { return integer_ && negative_ && digits_.empty(); }
  // An integer literal as the text of a decimal128 that holds every digit of it,
  // "[-]<coefficient>E+<exponent>" with at most 34 coefficient digits; false when no
  // decimal128 can hold it or it is no integer literal.
  bool ToDecimal128Text(std::string* out) const;

 private:
  bool negative_ = false;
  bool integer_ = true;
  bool int_text_long_ = false;
  bool sticky_ = false;  // a non-zero digit was dropped
  bool exp_negative_ = false;
  std::string int_text_;  // sign and integer digits, while short enough for int64
  std::string digits_;    // significant digits, leading zeros dropped
  int64_t scale_ = 0;     // value = digits_ * 10^(scale_ +/- exp_)
  int64_t exp_ = 0;
};

}  // namespace leaseq::json
