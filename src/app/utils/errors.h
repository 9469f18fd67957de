// The storage errors. Storage operations return one of these or the empty value;
// handlers only test for presence, so the set stays this small on purpose.
#pragma once

#include <string_view>

namespace leaseq {

class Error {
 public:
  constexpr Error() = default;
  // Only the values below are ever constructed.
  constexpr explicit Error(const char* text) : text_(text) {}

  constexpr explicit operator bool() const { return text_ != nullptr; }
  constexpr std::string_view text() const { return text_ != nullptr ? text_ : ""; }
  friend constexpr bool operator==(Error a, Error b) { return a.text() == b.text(); }

 private:
  const char* text_ = nullptr;
};

// An identifier that is not 24 hexadecimal digits.
inline constexpr Error ErrIncorrectFormat{"incorrect_format"};
// Every failure of the database or of reading what it returned.
inline constexpr Error ErrInternalError{"internal_error"};

}  // namespace leaseq
