/*
 * Holds a configurable fail point that tells its caller when a command should be delayed, failed
 * or cut off. Configure parses a configureFailPoint command and replaces the whole setting; Check
 * is asked per command and returns the action to take, or an empty one. Neither carries out the
 * action itself. Both share the settings and the hit counter under one mutex, so a check sees
 * either the old setting or the new one, never a mixture.
 */
#include "memdb/failpoint.h"

#include <algorithm>

#include "memdb/reply.h"

namespace memdb {
namespace {

// Takes integers and whole doubles, as some clients send every number as a double: 2.0 gives 2,
// while 2.5 is refused. `out` is written only on success, so a caller's default survives a
// refusal.
bool AsInt64(const bson_iter_t* it, int64_t* out) {
  if (BSON_ITER_HOLDS_INT32(it) || BSON_ITER_HOLDS_INT64(it)) {
    *out = bson_iter_as_int64(it);
    return true;
  }
  if (BSON_ITER_HOLDS_DOUBLE(it)) {
    double d = bson_iter_double(it);
    if (d != static_cast<double>(static_cast<int64_t>(d))) return false;
    *out = static_cast<int64_t>(d);
    return true;
  }
  return false;
}

}  // namespace

// Parses everything into locals and takes the lock only once the command is known to be valid, so
// a rejected command leaves the active setting as it was. Options not given return to their
// defaults instead of keeping earlier values.
leaseq::BsonPtr FailCommandPoint::Configure(const bson_t& cmd) {
  Mode mode = Mode::kOff;
  int64_t times = 0;
  bool have_mode = false;
  std::vector<std::string> commands;
  std::string app_name;
  int64_t error_code = 0;
  bool close_connection = false;
  bool block = false;
  // Negative means "not given", which lets the check below refuse blockConnection without a
  // blockTimeMS.
  int64_t block_ms = -1;

  bson_iter_t it;
  bson_iter_init(&it, &cmd);
  while (bson_iter_next(&it)) {
    std::string_view key = bson_iter_key(&it);
    if (key == "mode") {
      have_mode = true;
      if (BSON_ITER_HOLDS_UTF8(&it)) {
        std::string_view m = bson_iter_utf8(&it, nullptr);
        if (m == "off") {
          mode = Mode::kOff;
        } else if (m == "alwaysOn") {
          mode = Mode::kAlwaysOn;
        } else {
          return ErrorReply(ErrorCode::kBadValue, "unsupported fail point mode: " + std::string(m));
        }
      } else if (BSON_ITER_HOLDS_DOCUMENT(&it)) {
        bson_iter_t m;
        bson_iter_recurse(&it, &m);
        // The object must hold "times" and nothing else; the last call makes sure no second field
        // follows.
        if (!bson_iter_next(&m) || std::string_view(bson_iter_key(&m)) != "times" ||
            !AsInt64(&m, &times) || times < 0 || bson_iter_next(&m)) {
          return ErrorReply(ErrorCode::kBadValue,
                            "fail point mode must be 'off', 'alwaysOn' or {times: n >= 0}");
        }
        // Zero times is the same as off. Check counts down before comparing with zero, so kTimes
        // must start at 1 or more.
        mode = times == 0 ? Mode::kOff : Mode::kTimes;
      } else {
        return ErrorReply(ErrorCode::kTypeMismatch, "fail point mode must be a string or object");
      }
    } else if (key == "data") {
      if (!BSON_ITER_HOLDS_DOCUMENT(&it)) {
        return ErrorReply(ErrorCode::kTypeMismatch, "fail point data must be an object");
      }
      bson_iter_t d;
      bson_iter_recurse(&it, &d);
      while (bson_iter_next(&d)) {
        std::string_view field = bson_iter_key(&d);
        // Each test pairs a name with its type, so a known option of the wrong type falls through
        // to the "not supported" error. The branches with empty bodies have already stored their
        // number through AsInt64.
        if (field == "failCommands" && BSON_ITER_HOLDS_ARRAY(&d)) {
          bson_iter_t names;
          bson_iter_recurse(&d, &names);
          while (bson_iter_next(&names)) {
            if (!BSON_ITER_HOLDS_UTF8(&names)) {
              return ErrorReply(ErrorCode::kTypeMismatch, "failCommands must hold strings");
            }
            commands.emplace_back(bson_iter_utf8(&names, nullptr));
          }
        } else if (field == "errorCode" && AsInt64(&d, &error_code)) {
        } else if (field == "closeConnection" && BSON_ITER_HOLDS_BOOL(&d)) {
          close_connection = bson_iter_bool(&d);
        } else if (field == "blockConnection" && BSON_ITER_HOLDS_BOOL(&d)) {
          block = bson_iter_bool(&d);
        } else if (field == "blockTimeMS" && AsInt64(&d, &block_ms)) {
        } else if (field == "appName" && BSON_ITER_HOLDS_UTF8(&d)) {
          app_name = bson_iter_utf8(&d, nullptr);
        } else {
          return ErrorReply(ErrorCode::kBadValue,
                            "failCommand option not supported: " + std::string(field));
        }
      }
    } else if (key != "configureFailPoint" && key != "$db" && key != "lsid" &&
               key != "$readPreference") {
      return ErrorReply(ErrorCode::kBadValue,
                        "configureFailPoint option not supported: " + std::string(key));
    }
  }
  if (!have_mode) return ErrorReply(ErrorCode::kBadValue, "configureFailPoint needs a mode");
  // The upper bound is one day, 86400000 ms, which also keeps the later cast to int within range.
  // A blockTimeMS without blockConnection is not checked, as it is not used.
  if (block && (block_ms < 0 || block_ms > 24LL * 3600 * 1000)) {
    return ErrorReply(ErrorCode::kBadValue, "blockConnection needs blockTimeMS >= 0");
  }
  if (error_code < 0 || error_code > INT32_MAX) {
    return ErrorReply(ErrorCode::kBadValue, "errorCode out of range");
  }

  std::lock_guard lock(mu_);
  // The reply gives the hits of the setting being replaced, and the counter then starts again for
  // the new one.
  int64_t entered = entered_;
  mode_ = mode;
  times_left_ = times;
  entered_ = 0;
  commands_ = std::move(commands);
  app_name_ = std::move(app_name);
  error_code_ = static_cast<int>(error_code);
  close_connection_ = close_connection;
  block_ms_ = block ? static_cast<int>(block_ms) : 0;

  leaseq::BsonPtr reply = leaseq::NewBson();
  BSON_APPEND_INT64(reply.get(), "count", entered);
  BSON_APPEND_DOUBLE(reply.get(), "ok", 1.0);
  return reply;
}

FailCommandPoint::Action FailCommandPoint::Check(std::string_view command,
                                                 std::string_view app_name) {
  std::lock_guard lock(mu_);
  if (mode_ == Mode::kOff) return {};
  // An empty command list matches nothing, whereas an empty application name below matches every
  // application.
  if (std::find(commands_.begin(), commands_.end(), command) == commands_.end()) return {};
  if (!app_name_.empty() && app_name_ != app_name) return {};
  // Only a command that passed the filters uses up a count. With times = 2 the first hit leaves 1,
  // and the second reaches 0 and turns the point off but still gets its action.
  if (mode_ == Mode::kTimes && --times_left_ == 0) mode_ = Mode::kOff;
  ++entered_;
  return Action{true, block_ms_, close_connection_, error_code_};
}

}  // namespace memdb
