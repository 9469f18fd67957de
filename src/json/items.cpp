#include "json/items.h"

namespace leaseq::json {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

ItemSplitter::ItemSplitter(std::string_view name, size_t maxItems)
    : name_(name), maxItems_(maxItems) {}

bool ItemSplitter::itemByte(char c) {
  if (inString_) {
    if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      inString_ = false;
    }
    return false;
  }
  if (scalar_ && depth_ == 0 && (isSpace(c) || c == ',' || c == ']' || c == '}')) return true;
  switch (c) {
    case '"':
      inString_ = true;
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
  size_t itemStart = 0;  // where the item's text in this piece begins, while kInItem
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
          state_ = nameRead_ == name_ ? State::kColon : State::kInvalid;
        } else if (nameRead_.size() < name_.size() && c != '\\') {
          nameRead_ += c;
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
        if (c == ']' || c == '}' || c == ',' || ++items_ > maxItems_) {
          state_ = State::kInvalid;
          break;
        }
        state_ = State::kInItem;
        itemStart = i;
        depth_ = 0;
        inString_ = escaped_ = false;
        scalar_ = c != '{' && c != '[' && c != '"';
        itemByte(c);
        break;
      case State::kInItem: {
        const bool endedBefore = itemByte(c);
        const bool endedHere = !endedBefore && !scalar_ && depth_ == 0 && !inString_;
        if (!endedBefore && !endedHere) break;
        const size_t end = endedBefore ? i : i + 1;
        sink.Item(piece.substr(itemStart, end - itemStart));
        sink.End();
        state_ = State::kAfterItem;
        if (endedBefore) --i;  // read the byte again as what follows the item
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
  if (state_ == State::kInItem && itemStart < piece.size()) sink.Item(piece.substr(itemStart));
  return Status::kMore;
}

}  // namespace leaseq::json
