/*
 * Walks a body of the form {"name": [...]} byte by byte with a state machine whose state outlives
 * each call, so a piece may end anywhere, even inside an escape. Feed moves through the outer
 * structure and, within an item, asks ItemByte to track strings and nesting. Item text goes to the
 * sink as views into the current piece, and is not collected here.
 */
#include "json/items.h"

namespace leaseq::json {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

ItemSplitter::ItemSplitter(std::string_view name, size_t max_items)
    : name_(name), max_items_(max_items) {}

// Reports only a scalar's end; Feed sees strings and containers end from in_string_ and depth_.
// Braces and brackets share one count, so their pairing is not checked.
bool ItemSplitter::ItemByte(char c) {
  if (in_string_) {
    if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      in_string_ = false;
    }
    return false;
  }
  if (scalar_ && depth_ == 0 && (isSpace(c) || c == ',' || c == ']' || c == '}')) return true;
  switch (c) {
    case '"':
      in_string_ = true;
      break;
    case '{':
    case '[':
      ++depth_;
      break;
    case '}':
    case ']':
      if (depth_ > 0) --depth_;
      break;
    default:
      break;
  }
  return false;
}

ItemSplitter::Status ItemSplitter::Feed(std::string_view piece, Sink& sink) {
  size_t item_start = 0;  // where the item's text in this piece begins, while kInItem
  for (size_t i = 0; i < piece.size(); ++i) {
    const char c = piece[i];
    switch (state_) {
      case State::kObject:
        if (c == '{') {
          state_ = State::kName;
        } else if (!isSpace(c)) {
          state_ = State::kInvalid;
        }
        break;
      case State::kName:
        if (c == '"') {
          state_ = State::kNameText;
        } else if (!isSpace(c)) {
          state_ = State::kInvalid;
        }
        break;
      case State::kNameText:
        if (c == '"') {
          state_ = name_read_ == name_ ? State::kColon : State::kInvalid;
        } else if (name_read_.size() < name_.size() && c != '\\') {
          name_read_ += c;
        } else {
          state_ = State::kInvalid;
        }
        break;
      case State::kColon:
        if (c == ':') {
          state_ = State::kArray;
        } else if (!isSpace(c)) {
          state_ = State::kInvalid;
        }
        break;
      case State::kArray:
        if (c == '[') {
          state_ = State::kFirstItem;
        } else if (!isSpace(c)) {
          state_ = State::kInvalid;
        }
        break;
      case State::kFirstItem:
      case State::kItem:
        if (isSpace(c)) break;
        if (c == ']' && state_ == State::kFirstItem) {
          state_ = State::kClose;
          break;
        }
        // The count rises only on a byte that starts an item, so with a limit of 2 the third item
        // fails before the sink gets any of it.
        if (c == ']' || c == '}' || c == ',' || ++items_ > max_items_) {
          state_ = State::kInvalid;
          break;
        }
        state_ = State::kInItem;
        item_start = i;
        depth_ = 0;
        in_string_ = escaped_ = false;
        scalar_ = c != '{' && c != '[' && c != '"';
        // The first byte must be counted too: it sets depth_ to 1 or in_string_, without which the
        // next byte would seem to end the item.
        ItemByte(c);
        break;
      case State::kInItem: {
        const bool ended_before = ItemByte(c);
        const bool ended_here = !ended_before && !scalar_ && depth_ == 0 && !in_string_;
        if (!ended_before && !ended_here) break;
        // In `12,` the comma lies outside the item; in `"a"` the closing quote belongs to it.
        const size_t end = ended_before ? i : i + 1;
        sink.Item(piece.substr(item_start, end - item_start));
        sink.End();
        state_ = State::kAfterItem;
        // At i = 0 the unsigned index wraps, and the loop's ++i brings it back to 0.
        if (ended_before) --i;  // read the byte again as what follows the item
        break;
      }
      case State::kAfterItem:
        if (c == ',') {
          state_ = State::kItem;
        } else if (c == ']') {
          state_ = State::kClose;
        } else if (!isSpace(c)) {
          state_ = State::kInvalid;
        }
        break;
      case State::kClose:
        if (c == '}') {
          state_ = State::kDone;
        } else if (!isSpace(c)) {
          state_ = State::kInvalid;
        }
        break;
      case State::kDone:
        return Status::kDone;
      case State::kInvalid:
        return Status::kInvalid;
    }
    if (state_ == State::kDone) return Status::kDone;
    if (state_ == State::kInvalid) return Status::kInvalid;
  }
  // The item goes on in the next piece, where item_start is 0 again.
  if (state_ == State::kInItem && item_start < piece.size()) sink.Item(piece.substr(item_start));
  return Status::kMore;
}

}  // namespace leaseq::json
