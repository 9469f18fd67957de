// Huge bodies cost only what the record keeps.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <functional>
#include <string>

#include "json/decode.h"

namespace leaseq::json {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kHeapMeasurable = false;  // the sanitizer's allocator bypasses mallinfo2
#else
constexpr bool kHeapMeasurable = true;
#endif

size_t HeapInUse() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

constexpr size_t kMiB = 1024 * 1024;

struct Outcome {
  DecodeStatus status;
  size_t peak;  // most heap in use above the start, while feeding
};

// Feeds head, then `filler` bytes of `fill` in 64 KiB pieces, then tail.
Outcome Feed(RecordDecoder& d, const std::string& head, char fill, size_t filler,
             const std::string& tail) {
  size_t base = HeapInUse(), peak = 0;
  auto feed = [&](std::string_view piece) {
    bool done = d.Feed(piece);
    peak = std::max(peak, HeapInUse() - std::min(base, HeapInUse()));
    return done;
  };
  const std::string chunk(64 * 1024, fill);
  bool done = feed(head);
  for (size_t sent = 0; !done && sent < filler; sent += chunk.size()) done = feed(chunk);
  if (!done) feed(tail);
  return {d.Finish(), peak};
}

TEST(DecoderMemory, BoundedByTheRecordNotTheBody) {
  const size_t kBig = 64 * kMiB;
  struct Case {
    const char* name;
    std::string head;
    char fill;
    std::string tail;
  };
  const Case cases[] = {
      {"whitespace inside an array", "{\"x\":[", ' ', "1]}"},
      {"string of an unknown member", "{\"x\":\"", 'a', "\"}"},
      {"long member name", "{\"", 'a', "\":1}"},
      {"the kept string", "{\"id\":\"", 'a', "\"}"},
      {"whitespace at the deepest level", "{\"x\":" + std::string(kMaxDepth - 1, '['), '\t',
       std::string(kMaxDepth - 1, ']') + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordDecoder d;
    std::string id;
    d.BindString("id", &id, 25);
    Outcome o = Feed(d, c.head, c.fill, kBig, c.tail);
    EXPECT_EQ(o.status, DecodeStatus::kOk);
    if (kHeapMeasurable) {
      EXPECT_LT(o.peak, 8 * kMiB);
    }
    if (c.head == "{\"id\":\"") {
      EXPECT_TRUE(id == std::string(25, 'a')) << id.size() << " bytes kept";
    }
  }
}

TEST(DecoderMemory, OversizedPayloadIsDroppedWhileReading) {
  RecordDecoder d;
  Payload p;
  d.BindPayload("payload", &p);
  Outcome o = Feed(d, "{\"payload\":{\"s\":\"", 'a', 64 * kMiB, "\"}}");
  EXPECT_EQ(o.status, DecodeStatus::kPayloadTooLarge);
  EXPECT_EQ(p.doc, nullptr);
  if (kHeapMeasurable) {
    EXPECT_LT(o.peak, 2 * kMaxPayloadBytes + 8 * kMiB);
    EXPECT_LT(HeapInUse(), 8 * kMiB);  // nothing kept afterwards
  }
}

TEST(DecoderMemory, PayloadCostsAboutOneCopyAndItsLeaseHoldsIt) {
  constexpr size_t kString = 12 * kMiB;  // a buffer of 16 MiB, the next power of two
  MemoryBudget budget(256 * kMiB);
  MemoryBudget::Reservation reservation(&budget);
  RecordDecoder d;
  Payload p;
  d.BindPayload("payload", &p, &reservation);
  size_t base = HeapInUse();
  Outcome o = Feed(d, "{\"payload\":{\"s\":\"", 'a', kString, "\"}}");
  const size_t after = HeapInUse() - std::min(base, HeapInUse());
  ASSERT_EQ(o.status, DecodeStatus::kOk);
  ASSERT_NE(p.doc, nullptr);
  const size_t doc = p.doc->len;
  EXPECT_GE(doc, kString);
  // The lease holds the document, rounded up to its step.
  EXPECT_GE(reservation.held(), doc);
  EXPECT_LT(reservation.held(), doc + kMiB);
  EXPECT_EQ(budget.Held(), reservation.held());
  if (kHeapMeasurable) {
    // One buffer, never copied: a grown string and a copy of it would take twice as much.
    EXPECT_LT(std::max(o.peak, after), doc * 3 / 2);
  }
  reservation.Release();
  EXPECT_EQ(budget.Held(), 0u);
}

}  // namespace
}  // namespace leaseq::json
