// Builds the BSON document of a JSON object from reader events.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bson/owned.h"
#include "json/number.h"
#include "memory/budget.h"

namespace leaseq::json {

// Writes BSON bytes itself instead of going through bson_append_*: member names arrive in
// pieces and may be long, and a repeated name is resolved in place when its object closes.
// The bytes are written into the buffer of the bson_t that Take() hands over, so the
// finished document is never copied; the buffer grows by realloc, which moves large blocks
// without copying them.
class PayloadBuilder {
 public:
  explicit PayloadBuilder(size_t max_bytes) : max_bytes_(max_bytes) {}

  // The document's memory past its first kFreeBytes is held in `reservation` as it grows (the
  // builder waits there for room); none when null.
  void SetReservation(MemoryBudget::Reservation* reservation) { reservation_ = reservation; }
  static constexpr size_t kFreeBytes = 64 << 10;

  // Starts afresh at the payload's opening '{'.
  void Start();
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void BeginString(bool key);
  void StringPart(std::string_view utf8);
  void EndString();
  void OnNumber(const Number& n);
  void OnBool(bool v);
  void OnNull();

  // The payload's closing '}' has been seen.
  bool Complete() const { return depth_ == 0; }
  // A member name holding U+0000 or a number that no stored kind can hold.
  bool Invalid() const { return invalid_; }
  // The document passed the size limit and was dropped.
  bool TooLarge() const { return too_large_; }
  // The finished document; null unless Complete() and neither failure happened.
  BsonPtr Take();

 private:
  struct Frame {
    uint32_t start;  // offset of the container's length
    uint32_t index;  // next array key
    bool array;
  };

  bool Building() const { return !too_large_ && !invalid_; }
  // The buffer: size_ bytes at data_, inside doc_.
  void Reserve(size_t size);
  void Push(char c);
  void Append(const char* p, size_t n);
  void Append(std::string_view s) { Append(s.data(), s.size()); }
  void Header(char type);
  void Open(char type, bool array);
  void Close();
  void CheckSize();
  // Both stop building; the structure is still followed to find the payload's end.
  void Drop();  // past the size limit
  void Fail();  // cannot be stored at all
  void Release();
  void Dedupe(size_t start);
  void PutInt32At(size_t pos, int32_t v);
  void AppendInt32(int32_t v);
  void AppendInt64(int64_t v);

  size_t max_bytes_;
  MemoryBudget::Reservation* reservation_ = nullptr;
  BsonPtr doc_;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  std::vector<Frame> frames_;
  int depth_ = 0;
  bool invalid_ = false;
  bool too_large_ = false;
  bool in_key_ = false;
  size_t type_pos_ = 0;     // type byte of the member whose name was just read
  size_t str_len_pos_ = 0;  // length of the string value being read
};

}  // namespace leaseq::json
