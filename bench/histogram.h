// Latency histogram with a bounded relative error, for the load generator.
//
// Values (nanoseconds) are bucketed by their power of two and then linearly into
// 128 sub-buckets, so any reported percentile lies within 1/128 of a recorded
// value. Recording is a single increment; one histogram per thread, merged after
// the run, keeps the hot path free of sharing.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace leaseq::bench {

class Histogram {
 public:
  void Record(uint64_t value) {
    ++counts_[IndexOf(value)];
    ++count_;
    sum_ += value;
    if (value > max_) max_ = value;
  }

  void Merge(const Histogram& other) {
    for (size_t i = 0; i < counts_.size(); ++i) counts_[i] += other.counts_[i];
    count_ += other.count_;
    sum_ += other.sum_;
    if (other.max_ > max_) max_ = other.max_;
  }

  uint64_t Count() const { return count_; }
  uint64_t Max() const { return max_; }
  double Mean() const { return count_ == 0 ? 0.0 : static_cast<double>(sum_) / count_; }

  // The value at quantile q in [0, 1]: the midpoint of the bucket holding the
  // ceil(q * count)-th smallest value, capped by the largest value seen. 0 when empty.
  uint64_t Quantile(double q) const {
    if (count_ == 0) return 0;
    uint64_t rank = static_cast<uint64_t>(q * static_cast<double>(count_) + 0.999999);
    if (rank < 1) rank = 1;
    if (rank > count_) rank = count_;
    uint64_t seen = 0;
    for (size_t i = 0; i < counts_.size(); ++i) {
      seen += counts_[i];
      if (seen >= rank) {
        uint64_t mid = Midpoint(i);
        return mid < max_ ? mid : max_;
      }
    }
    return max_;
  }

 private:
  static constexpr int kSubBits = 7;
  static constexpr uint64_t kSub = uint64_t{1} << kSubBits;
  static constexpr int kMaxBits = 44;  // about 4.9 hours in nanoseconds

  static size_t IndexOf(uint64_t v) {
    if (v >= (uint64_t{1} << kMaxBits)) v = (uint64_t{1} << kMaxBits) - 1;
    if (v < kSub) return static_cast<size_t>(v);
    int shift = std::bit_width(v) - 1 - kSubBits;
    return static_cast<size_t>((shift + 1) * kSub + ((v >> shift) - kSub));
  }

  static uint64_t Midpoint(size_t index) {
    if (index < kSub) return index;
    int shift = static_cast<int>(index / kSub) - 1;
    uint64_t low = (kSub + index % kSub) << shift;
    return low + ((uint64_t{1} << shift) >> 1);
  }

  std::array<uint64_t, (kMaxBits - kSubBits + 1) * kSub> counts_{};
  uint64_t count_ = 0;
  uint64_t sum_ = 0;
  uint64_t max_ = 0;
};

}  // namespace leaseq::bench
