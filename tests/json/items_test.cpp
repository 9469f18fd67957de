// Splitting {"<name>": [...]} into its items, whichever way the body is cut into pieces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/items.h"

namespace leaseq::json {
namespace {

// The outcome of one run. Items ended before a failure stay in the list, so six items against a
// limit of five give kInvalid together with the first five.
struct Split {
  ItemSplitter::Status status;
  std::vector<std::string> items;
  bool operator==(const Split&) const = default;
};

class Collect : public ItemSplitter::Sink {
 public:
  // An item cut by the end of a piece arrives in several calls, so text is gathered here and
  // becomes an item only at End.
  void Item(std::string_view text) override { current_ += text; }
  void End() override {
    items.push_back(current_);
    current_.clear();
  }
  std::vector<std::string> items;

 private:
  std::string current_;
};

// `piece` bytes at a time; 0: all at once.
Split SplitBody(std::string_view body, size_t piece, size_t max_items = 5) {
  ItemSplitter splitter("tasks", max_items);
  Collect sink;
  ItemSplitter::Status status = ItemSplitter::Status::kMore;
  // Feeding stops at the first final status, so text after the closing brace may never be passed
  // in. An empty body skips the loop and is judged by Finish alone.
  for (size_t at = 0; at < body.size() && status == ItemSplitter::Status::kMore;) {
    const size_t n = piece == 0 ? body.size() : std::min(piece, body.size() - at);
    status = splitter.Feed(body.substr(at, n), sink);
    at += n;
  }
  if (status == ItemSplitter::Status::kMore) status = splitter.Finish();
  return {status, sink.items};
}

TEST(ItemSplitter, SplitsItemsWhereverThePiecesEnd) {
  using S = ItemSplitter::Status;
  // Items are expected as their exact source text without the whitespace around them. Brackets,
  // commas and escaped quotes inside strings must not end an item.
  const struct {
    const char* body;
    Split want;
  } cases[] = {
      {R"({"tasks":[]})", {S::kDone, {}}},
      {" \r\n{ \"tasks\" :\t[ ] } anything", {S::kDone, {}}},
      {R"({"tasks":[{"a":"},]\"{"}, [1,[2]] ,"x,]", -12.5e3,null]})",
       {S::kDone, {R"({"a":"},]\"{"})", "[1,[2]]", R"("x,]")", "-12.5e3", "null"}}},
      {R"({"tasks":[tru e]})", {S::kInvalid, {"tru"}}},  // the item's reader judges "tru"
      {R"({"tasks":[1,2,3,4,5]})", {S::kDone, {"1", "2", "3", "4", "5"}}},
      {R"({"tasks":[1,2,3,4,5,6]})", {S::kInvalid, {"1", "2", "3", "4", "5"}}},  // too many
      {R"({"tasks":[1,]})", {S::kInvalid, {"1"}}},
      {R"({"tasks":[,1]})", {S::kInvalid, {}}},
      {R"({"tasks":[1})", {S::kInvalid, {}}},
      {R"({"tasks":[{}])", {S::kInvalid, {"{}"}}},
      {R"({"task":[]})", {S::kInvalid, {}}},
      {R"({"tasksx":[]})", {S::kInvalid, {}}},
      {R"({"t\u0061sks":[]})", {S::kInvalid, {}}},
      {R"({"tasks":[],"more":1})", {S::kInvalid, {}}},
      {R"({"tasks":{}})", {S::kInvalid, {}}},
      {R"([{"tasks":[]}])", {S::kInvalid, {}}},
      {"", {S::kInvalid, {}}},
      {R"({"tasks":[{"a":[}]})", {S::kInvalid, {}}},  // never closes: no end of item
  };
  for (const auto& c : cases) {
    // Pieces of one byte put a cut at every position, including between a backslash and the quote
    // it escapes.
    for (size_t piece : {0, 1, 2, 5}) {
      SCOPED_TRACE(std::string(c.body) + " in pieces of " + std::to_string(piece));
      const Split got = SplitBody(c.body, piece);
      // For a row with kInvalid and no items only the status is compared; its empty list does not
      // promise that the sink received nothing.
      if (c.want.items.empty() && c.want.status == S::kInvalid) {
        EXPECT_EQ(got.status, S::kInvalid);
      } else {
        EXPECT_EQ(got.status, c.want.status);
        EXPECT_EQ(got.items, c.want.items);
      }
    }
  }
}

}  // namespace
}  // namespace leaseq::json
