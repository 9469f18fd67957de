// Strings that hold the database password. Every buffer one of them ever used is wiped
// (explicit_bzero) before it goes back to the heap, so growing or dropping one leaves no
// copy behind.
#pragma once

#include <string.h>

#include <cstddef>
#include <new>
#include <string>

#include "status/status.h"

namespace leaseq {

template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept {
    explicit_bzero(p, n * sizeof(T));
    ::operator delete(p);
  }
  friend bool operator==(const WipingAllocator&, const WipingAllocator&) { return true; }
};

// Always on the heap: a short string would otherwise live inside the object, and the
// bytes of the inline buffer stay behind wherever the object was.
template <class Char>
class BasicSecret {
 public:
  using String = std::basic_string<Char, std::char_traits<Char>, WipingAllocator<Char>>;
  static constexpr size_t kInline = 32 / sizeof(Char);

  BasicSecret() { s_.reserve(kInline); }
  BasicSecret(const Char* p, size_t n) : BasicSecret() { s_.append(p, n); }
  BasicSecret(const BasicSecret& o) : BasicSecret() { s_ = o.s_; }
  BasicSecret& operator=(const BasicSecret& o) {
    s_ = o.s_;
    return *this;
  }
  ~BasicSecret() { explicit_bzero(s_.data(), s_.size() * sizeof(Char)); }

  String& str() { return s_; }
  const String& str() const { return s_; }
  const Char* c_str() const { return s_.c_str(); }
  size_t size() const { return s_.size(); }
  bool empty() const { return s_.empty(); }

 private:
  String s_;
};

using Secret = BasicSecret<char>;
using Secret16 = BasicSecret<char16_t>;

// Moves the value of environment variable `name` into a Secret, wipes it where the
// environment held it (the process's start-up block too, which /proc/<pid>/environ shows)
// and removes the variable. Empty when unset.
Secret TakeSecretFromEnv(const char* name);

// Appends the content of the regular file at `path` to `out`, read without stream buffers
// so that no copy stays in a freed one. NotFound when there is no such file; IOError,
// saying why, when it cannot be read, is longer than `limit` bytes, or is no regular file
// (a FIFO would wait for a writer, a device may never end); that is said without opening
// it.
Status ReadSecretFile(const std::string& path, size_t limit, Secret* out);

}  // namespace leaseq
