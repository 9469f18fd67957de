// Splitting a body of the form {"<name>": [item, item, ...]} into its items, fed piece by
// piece, so that a batch of requests is read one item at a time and never held whole.
//
// Rules: spaces, tabs, CR and LF may stand around every token; the object has exactly the
// one member, whose name is written as given (no escapes, case as given); the array may be
// empty. What comes after the closing brace is ignored. An item's text is handed over as
// it is, whatever it holds: its reader judges it (an item that is no JSON value at all
// still ends at the next comma or bracket outside strings, objects and arrays).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace leaseq::json {

class ItemSplitter {
 public:
  // At most `maxItems` items; more fail the body.
  ItemSplitter(std::string_view name, size_t max_items);

  enum class Status {
    kMore,     // feed the next piece
    kDone,     // the closing brace was read
    kInvalid,  // the body is not such an object
  };

  // Receives the text of the items. Item() may be called many times for one item (a piece
  // at a time), End() once after the last of its text.
  class Sink {
   public:
    virtual ~Sink() = default;
    virtual void Item(std::string_view text) = 0;
    virtual void End() = 0;
  };

  // Reads `piece`; returns kMore while the body may go on. After kDone or kInvalid every
  // call returns the same.
  Status Feed(std::string_view piece, Sink& sink);
  // At the end of the body: kDone, or kInvalid when it stopped short.
  Status Finish() const { return state_ == State::kDone ? Status::kDone : Status::kInvalid; }

 private:
  enum class State {
    kObject,    // before '{'
    kName,      // before the member name's opening quote
    kNameText,  // inside the name
    kColon,
    kArray,      // before '['
    kFirstItem,  // after '[': an item or ']'
    kItem,       // after ',': an item
    kInItem,
    kAfterItem,  // ',' or ']'
    kClose,      // before '}'
    kDone,
    kInvalid,
  };

  // Reads one byte of an item; true when the item ended before this byte (a scalar's end),
  // which is then read again in kAfterItem.
  bool ItemByte(char c);

  const std::string name_;
  const size_t max_items_;
  State state_ = State::kObject;
  std::string name_read_;
  size_t items_ = 0;
  // Within an item.
  size_t depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  bool scalar_ = false;
};

}  // namespace leaseq::json
