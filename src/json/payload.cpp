#include "json/payload.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>

namespace leaseq::json {
namespace {

constexpr char kDouble = 0x01, kString = 0x02, kDocument = 0x03, kArray = 0x04, kBool = 0x08,
               kNull = 0x0A, kInt32 = 0x10, kInt64 = 0x12, kDecimal128 = 0x13;

int32_t ReadInt32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return static_cast<int32_t>(v);
}

// Size of the element at `p` (its type byte), for the types this builder writes.
size_t ElementSize(const char* p) {
  size_t key = std::strlen(p + 1) + 1;
  const char* v = p + 1 + key;
  size_t value = 0;
  switch (p[0]) {
    case kDouble:
    case kInt64:
      value = 8;
      break;
    case kString:
      value = 4 + static_cast<size_t>(ReadInt32(v));
      break;
    case kDocument:
    case kArray:
      value = static_cast<size_t>(ReadInt32(v));
      break;
    case kBool:
      value = 1;
      break;
    case kInt32:
      value = 4;
      break;
    case kDecimal128:
      value = 16;
      break;
    default:  // kNull
      break;
  }
  return 1 + key + value;
}

}  // namespace

void PayloadBuilder::Reserve(size_t size) {
  if (size > capacity_) {
    if (!doc_) doc_.reset(bson_sized_new(256));  // on the heap from the start
    // Doubling keeps the reallocations few. libbson rounds its buffer up to a power of two
    // of what it is asked for beyond the document's current length, so that length goes
    // down first and the request stays just below a power of two.
    const size_t want = std::bit_ceil(std::max(size, capacity_ * 2) + 64) - 64;
    bson_reserve_buffer(doc_.get(), 5);
    data_ = bson_reserve_buffer(doc_.get(), static_cast<uint32_t>(want));
    if (data_ == nullptr) throw std::bad_alloc();
    capacity_ = want;
  }
  if (reservation_ != nullptr && size > kFreeBytes) {
    constexpr size_t kStep = 256 << 10;  // reserved in steps, not byte by byte
    reservation_->Reserve((size + kStep - 1) / kStep * kStep);
  }
}

void PayloadBuilder::Push(char c) {
  Reserve(size_ + 1);
  data_[size_++] = static_cast<uint8_t>(c);
}

void PayloadBuilder::Append(const char* p, size_t n) {
  if (n == 0) return;
  Reserve(size_ + n);
  std::memcpy(data_ + size_, p, n);
  size_ += n;
}

void PayloadBuilder::Start() {
  size_ = 0;
  frames_.clear();
  depth_ = 0;
  invalid_ = false;
  too_large_ = false;
  in_key_ = false;
  depth_ = 1;
  frames_.push_back({0, 0, false});
  AppendInt32(0);
}

void PayloadBuilder::PutInt32At(size_t pos, int32_t v) {
  auto u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) data_[pos + i] = static_cast<uint8_t>((u >> (8 * i)) & 0xFF);
}

void PayloadBuilder::AppendInt32(int32_t v) {
  Reserve(size_ + 4);
  size_ += 4;
  PutInt32At(size_ - 4, v);
}

void PayloadBuilder::AppendInt64(int64_t v) {
  auto u = static_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) Push(static_cast<char>((u >> (8 * i)) & 0xFF));
}

void PayloadBuilder::CheckSize() {
  if (size_ > max_bytes_) Drop();
}

void PayloadBuilder::Fail() {
  invalid_ = true;
  Release();
}

void PayloadBuilder::Drop() {
  too_large_ = true;
  Release();
}

void PayloadBuilder::Release() {
  doc_.reset();
  data_ = nullptr;
  size_ = capacity_ = 0;
  std::vector<Frame>().swap(frames_);
}

// Starts an element of `type`: in an array its key is the next index, in an object the
// name has already been written behind a placeholder type byte.
void PayloadBuilder::Header(char type) {
  Frame& f = frames_.back();
  if (f.array) {
    Push(type);
    Append(std::to_string(f.index++));
    Push('\0');
  } else {
    data_[type_pos_] = static_cast<uint8_t>(type);
  }
}

void PayloadBuilder::Open(char type, bool array) {
  ++depth_;
  if (!Building()) return;
  Header(type);
  frames_.push_back({static_cast<uint32_t>(size_), 0, array});
  AppendInt32(0);
  CheckSize();
}

void PayloadBuilder::Close() {
  --depth_;
  if (!Building()) return;
  Frame f = frames_.back();
  frames_.pop_back();
  if (!f.array) Dedupe(f.start);
  Push('\0');
  PutInt32At(f.start, static_cast<int32_t>(size_ - f.start));
  CheckSize();
}

void PayloadBuilder::BeginObject() { Open(kDocument, false); }
void PayloadBuilder::EndObject() { Close(); }
void PayloadBuilder::BeginArray() { Open(kArray, true); }
void PayloadBuilder::EndArray() { Close(); }

void PayloadBuilder::BeginString(bool key) {
  in_key_ = key;
  if (!Building()) return;
  if (key) {
    type_pos_ = size_;
    Push('\0');
  } else {
    Header(kString);
    str_len_pos_ = size_;
    AppendInt32(0);
  }
  CheckSize();
}

void PayloadBuilder::StringPart(std::string_view utf8) {
  if (in_key_ && utf8.find('\0') != std::string_view::npos) {
    Fail();  // a BSON name cannot hold it
    return;
  }
  if (!Building()) return;
  if (size_ + utf8.size() > max_bytes_) {
    Drop();
    return;
  }
  Append(utf8);
}

void PayloadBuilder::EndString() {
  if (!Building()) return;
  Push('\0');
  if (!in_key_) PutInt32At(str_len_pos_, static_cast<int32_t>(size_ - str_len_pos_ - 4));
  CheckSize();
}

// Integers go as int32 or int64, and beyond int64 as a decimal128 where one holds every
// digit; "-0" as the double -0, everything else as the nearest double. Each comes back
// written as it was put.
void PayloadBuilder::OnNumber(const Number& n) {
  int64_t i = 0;
  double d = 0;
  std::string decimal;
  bson_decimal128_t dec{};
  bool is_int = !n.IsNegativeZero() && n.ToInt64(&i);
  bool is_decimal =
      !is_int && n.ToDecimal128Text(&decimal) && bson_decimal128_from_string(decimal.c_str(), &dec);
  if (!is_int && !is_decimal && !n.ToDouble(&d)) {
    Fail();
    return;
  }
  if (!Building()) return;
  if (is_decimal) {
    Header(kDecimal128);
    AppendInt64(static_cast<int64_t>(dec.low));
    AppendInt64(static_cast<int64_t>(dec.high));
  } else if (!is_int) {
    Header(kDouble);
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    AppendInt64(static_cast<int64_t>(bits));
  } else if (i >= std::numeric_limits<int32_t>::min() && i <= std::numeric_limits<int32_t>::max()) {
    Header(kInt32);
    AppendInt32(static_cast<int32_t>(i));
  } else {
    Header(kInt64);
    AppendInt64(i);
  }
  CheckSize();
}

void PayloadBuilder::OnBool(bool v) {
  if (!Building()) return;
  Header(kBool);
  Push(static_cast<char>(v ? 1 : 0));
  CheckSize();
}

void PayloadBuilder::OnNull() {
  if (!Building()) return;
  Header(kNull);
  CheckSize();
}

// Keeps one element per name: the last value, at the place of the first occurrence.
// Offsets rather than keys are sorted, so a flat object of a million members costs a few
// bytes each.
void PayloadBuilder::Dedupe(size_t start) {
  const char* buf = reinterpret_cast<const char*>(data_);
  std::vector<uint32_t> offsets;
  for (size_t pos = start + 4; pos < size_; pos += ElementSize(buf + pos)) {
    offsets.push_back(static_cast<uint32_t>(pos));
  }
  if (offsets.size() < 2) return;
  auto key = [&](uint32_t i) { return std::string_view(buf + offsets[i] + 1); };
  std::vector<uint32_t> order(offsets.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return key(a) < key(b); });
  constexpr uint32_t kSkip = UINT32_MAX;
  std::vector<uint32_t> emit;  // per element in document order: what to write in its place
  for (size_t g = 0; g < order.size();) {
    size_t end = g + 1;
    while (end < order.size() && key(order[end]) == key(order[g])) ++end;
    if (end - g > 1) {
      if (emit.empty()) {
        emit.resize(offsets.size());
        for (uint32_t i = 0; i < emit.size(); ++i) emit[i] = i;
      }
      emit[order[g]] = order[end - 1];  // stable: first and last occurrence in body order
      for (size_t k = g + 1; k < end; ++k) emit[order[k]] = kSkip;
    }
    g = end;
  }
  if (emit.empty()) return;
  std::string body;
  for (uint32_t i = 0; i < emit.size(); ++i) {
    if (emit[i] == kSkip) continue;
    uint32_t from = offsets[emit[i]];
    body.append(buf + from, ElementSize(buf + from));
  }
  size_ = start + 4;
  Append(body);
}

BsonPtr PayloadBuilder::Take() {
  if (depth_ != 0 || invalid_ || too_large_ || !doc_) return nullptr;
  // The document ends where the bytes do; its length was written when it closed. (Down to
  // nothing first, so that libbson does not count the old length as still needed.)
  bson_reserve_buffer(doc_.get(), 5);
  bson_reserve_buffer(doc_.get(), static_cast<uint32_t>(size_));
  BsonPtr doc = std::move(doc_);
  Release();
  return doc;
}

}  // namespace leaseq::json
