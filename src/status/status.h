// The outcome of an operation, for every module of both binaries: OK, or a kind and a
// message. Cheap to return and copy (an OK status is one null pointer); no exceptions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct _bson_t;  // libbson's document; only memdb's replies attach one

namespace leaseq {

class Status {
 public:
  enum class Kind : std::uint8_t {
    kOk,
    kInvalidArgument,    // the caller's input is malformed
    kNotFound,           // what was asked for does not exist
    kResourceExhausted,  // a memory or size limit refused the work
    kUnavailable,        // a peer could not be reached or did not answer
    kIOError,            // a file or socket operation failed
    kCorruption,         // stored or received data is damaged
    kInternal,           // anything else that went wrong
    kDatabase,           // refused by the database, numbered as MongoDB numbers it
  };

  Status() = default;  // OK

  static Status OK() { return {}; }
  static Status InvalidArgument(std::string_view msg) { return {Kind::kInvalidArgument, 0, msg}; }
  static Status NotFound(std::string_view msg) { return {Kind::kNotFound, 0, msg}; }
  static Status ResourceExhausted(std::string_view msg) {
    return {Kind::kResourceExhausted, 0, msg};
  }
  static Status Unavailable(std::string_view msg) { return {Kind::kUnavailable, 0, msg}; }
  static Status IOError(std::string_view msg) { return {Kind::kIOError, 0, msg}; }
  static Status Corruption(std::string_view msg) { return {Kind::kCorruption, 0, msg}; }
  static Status Internal(std::string_view msg) { return {Kind::kInternal, 0, msg}; }
  // `code` is MongoDB's error number (11000 for a duplicate key); never 0.
  static Status Database(int code, std::string_view msg) { return {Kind::kDatabase, code, msg}; }

  bool ok() const { return state_ == nullptr; }
  Kind kind() const { return ok() ? Kind::kOk : state_->kind; }
  bool IsInvalidArgument() const { return kind() == Kind::kInvalidArgument; }
  bool IsNotFound() const { return kind() == Kind::kNotFound; }
  bool IsResourceExhausted() const { return kind() == Kind::kResourceExhausted; }
  bool IsUnavailable() const { return kind() == Kind::kUnavailable; }
  bool IsIOError() const { return kind() == Kind::kIOError; }
  bool IsCorruption() const { return kind() == Kind::kCorruption; }
  bool IsInternal() const { return kind() == Kind::kInternal; }
  bool IsDatabase() const { return kind() == Kind::kDatabase; }

  // MongoDB's error number of a kDatabase status, else 0.
  int code() const { return ok() ? 0 : state_->code; }
  std::string_view message() const { return ok() ? std::string_view{} : state_->message; }

  // Fields a database reply carries beside the message (a duplicate key's keyPattern and
  // keyValue); null unless attached. The document is shared, never copied.
  const _bson_t* details() const { return ok() ? nullptr : state_->details.get(); }
  Status WithDetails(std::shared_ptr<const _bson_t> details) const;

  // The same status, its message preceded by `prefix` (kind, code and details kept).
  Status WithPrefix(std::string_view prefix) const;

  // "<kind>: <message>", or "OK"; for logs and tests, never for answers to callers.
  std::string ToString() const;

  // The same kind, code and message; attached details do not count.
  friend bool operator==(const Status& a, const Status& b) {
    return a.kind() == b.kind() && a.code() == b.code() && a.message() == b.message();
  }

 private:
  struct State {
    Kind kind;
    int code;
    std::string message;
    std::shared_ptr<const _bson_t> details;
  };

  Status(Kind kind, int code, std::string_view msg)
      : state_(std::make_shared<const State>(State{kind, code, std::string(msg), nullptr})) {}

  std::shared_ptr<const State> state_;
};

}  // namespace leaseq
