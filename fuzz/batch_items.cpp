// Splits a batch body into its items once whole and once in pieces whose size comes from
// the input: the splitter must not care where a body is cut, so both runs have to agree on
// the outcome and on every item.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "json/items.h"

namespace {

using leaseq::json::ItemSplitter;

class Collect : public ItemSplitter::Sink {
 public:
  void Item(std::string_view text) override { current += text; }
  void End() override {
    items.push_back(current);
    current.clear();
  }
  std::vector<std::string> items;
  std::string current;
};

ItemSplitter::Status Split(std::string_view body, size_t piece, Collect& sink) {
  ItemSplitter splitter("leases", 1000);
  ItemSplitter::Status status = ItemSplitter::Status::kMore;
  for (size_t at = 0; at < body.size() && status == ItemSplitter::Status::kMore;) {
    const size_t n = std::min(piece, body.size() - at);
    status = splitter.Feed(body.substr(at, n), sink);
    at += n;
  }
  return status == ItemSplitter::Status::kMore ? splitter.Finish() : status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 16;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  Collect whole, cut;
  const ItemSplitter::Status a = Split(body, body.size() + 1, whole);
  const ItemSplitter::Status b = Split(body, piece, cut);
  if (a != b || whole.items != cut.items || whole.current != cut.current) std::abort();
  return 0;
}
