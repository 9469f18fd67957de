/*
 * Derives new statuses and log text from a Status. The state is shared and immutable, so adding
 * details or a prefix builds a fresh one and leaves other copies unchanged.
 */
#include "status/status.h"

namespace leaseq {

namespace {

std::string_view KindName(Status::Kind kind) {
  switch (kind) {
    case Status::Kind::kOk:
      return "OK";
    case Status::Kind::kInvalidArgument:
      return "invalid argument";
    case Status::Kind::kNotFound:
      return "not found";
    case Status::Kind::kResourceExhausted:
      return "resource exhausted";
    case Status::Kind::kUnavailable:
      return "unavailable";
    case Status::Kind::kIOError:
      return "I/O error";
    case Status::Kind::kCorruption:
      return "corruption";
    case Status::Kind::kInternal:
      return "internal";
    case Status::Kind::kDatabase:
      return "database";
  }
  return "unknown";
}

}  // namespace

Status Status::WithDetails(std::shared_ptr<const _bson_t> details) const {
  // OK has no state to copy, so details given to it are dropped.
  if (ok()) return *this;
  Status out;
  out.state_ = std::make_shared<const State>(
      State{state_->kind, state_->code, state_->message, std::move(details)});
  return out;
}

Status Status::WithPrefix(std::string_view prefix) const {
  if (ok()) return *this;
  Status out;
  // The prefix is joined as is, so it must bring any separator itself.
  out.state_ = std::make_shared<const State>(
      State{state_->kind, state_->code, std::string(prefix) + state_->message, state_->details});
  return out;
}

std::string Status::ToString() const {
  if (ok()) return "OK";
  std::string out(KindName(kind()));
  // A duplicate key gives "database 11000: " and the message; other kinds have code 0, which is
  // left out.
  if (IsDatabase()) out += " " + std::to_string(code());
  out += ": ";
  out += message();
  return out;
}

}  // namespace leaseq
