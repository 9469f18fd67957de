/*
 * Examines a put body in two ways before it is sent: Boost.JSON parses it into a value whose
 * members can be inspected, and the service's decoder decides whether it would be accepted.
 * CheckPutBody settles the fatal cases first (syntax, shape, types) and returns at once on each.
 * Only then does it go through the members, folding their names as the service does, and collect
 * warnings, which leave the error unset.
 */
#include "ctl/put_check.h"

#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <cstdint>
#include <optional>

#include "json/decode.h"
#include "json/put_body.h"

namespace leaseq::ctl {

namespace json = boost::json;

namespace {

using leaseq::json::kPutMembers;
// Below a millisecond: nobody delays a task by that little, but "delay": 60 is easily meant
// as a minute.
constexpr int64_t kSecondsLikeDelay = 1'000'000;

// Compares exactly, so the name must have been through FoldName first.
bool Known(const std::string& folded) {
  for (std::string_view m : kPutMembers) {
    if (folded == m) return true;
  }
  return false;
}

// A known member that `folded` looks like a misspelling of: a shared start of four letters.
std::string_view Resembles(const std::string& folded) {
  // Three letters also do when they are the whole name: "pri" suggests "priority", while "seconds"
  // reaches "seconds_to_execute" by seven. The first match in the order of kPutMembers wins.
  for (std::string_view m : kPutMembers) {
    size_t same = 0;
    while (same < folded.size() && same < m.size() && folded[same] == m[same]) ++same;
    if (same >= 4 || (same >= 3 && same == folded.size())) return m;
  }
  return {};
}

std::string Quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

}  // namespace

// Uses a fresh decoder for each call and discards the decoded put; any status but kOk counts as
// refusal.
bool ServiceDecodes(std::string_view body, bool strict) {
  leaseq::json::RecordDecoder decoder;
  leaseq::json::PutBody put;
  // Only whether it decodes counts: the key is kept no longer than a byte.
  leaseq::json::BindPutBody(decoder, &put, 1);
  if (strict) decoder.RejectUnknownMembers();
  decoder.Feed(body);
  return decoder.Finish() == leaseq::json::DecodeStatus::kOk;
}

// The two special characters span several bytes and shrink to one letter, so the result can be
// shorter than the name: E2 84 AA 65 79 becomes "key". The loop's own ++i skips one byte, the
// branches the others. A sequence cut off at the end matches neither and is copied byte by byte.
std::string FoldName(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (name.substr(i, 2) == "\xC5\xBF") {  // U+017F LATIN SMALL LETTER LONG S
      out += 's';
      ++i;
    } else if (name.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
      out += 'k';
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

PutCheck CheckPutBody(std::string_view body) {
  PutCheck check;
  json::parse_options options;
  options.max_depth = 10001;          // the service's own bound on nesting
  options.allow_invalid_utf8 = true;  // the service reads such bytes as U+FFFD
  json::parser parser({}, options);
  json::error_code ec;
  // write_some stops after the first value and returns how much it consumed, so trailing text can
  // become a warning; write would fail on it.
  const size_t used = parser.write_some(body.data(), body.size(), ec);
  const bool decodes = ServiceDecodes(body);
  if (ec) {
    if (decodes) {  // a lone surrogate escape, say, which the service reads as U+FFFD
      check.warnings.push_back("leaseqctl cannot read this body to check it (" + ec.message() +
                               "); it is sent unchecked");
    } else {
      check.error = Status::InvalidArgument("the body is not JSON: " + ec.message());
    }
    return check;
  }
  const json::value value = parser.release();
  if (body.substr(used).find_first_not_of(" \t\r\n") != std::string_view::npos) {
    check.warnings.push_back("text after the body's JSON value is ignored by the service");
  }
  // Comes before the decoder's verdict so that an array or a number gets the message about shape.
  // A null passes and is treated below as an object without members.
  if (!value.is_object() && !value.is_null()) {
    check.error = Status::InvalidArgument(
        "a put body is a JSON object: {\"payload\": {...}, \"seconds_to_execute\": N}");
    return check;
  }
  if (!decodes) {
    check.error = Status::InvalidArgument(
        "the service would answer 400: payload and retry must be objects or null, "
        "seconds_to_execute, delay, max_attempts, key_ttl_seconds and priority whole numbers, "
        "key a string");
    return check;
  }
  // Gives the reference something that outlives the statement when the body is null; otherwise it
  // refers into value without a copy.
  static const json::object kEmpty;
  const json::object& members = value.is_object() ? value.get_object() : kEmpty;
  bool has_payload = false, has_seconds = false;
  std::vector<std::string> unknown;
  for (const auto& member : members) {
    const std::string folded = FoldName(member.key());
    if (folded == "payload") has_payload = true;
    // A null here counts as missing, whereas a null payload counts as present; an explicit 0 draws
    // no warning.
    if (folded == "seconds_to_execute" && !member.value().is_null()) has_seconds = true;
    // Keeps the spelling as typed, so the warning quotes what the user wrote.
    if (!Known(folded)) unknown.emplace_back(member.key());
    if (folded == "delay" && member.value().is_int64()) {
      const int64_t delay = member.value().get_int64();
      // The suggestion takes off the second that the service adds: for 60 it is 59 * 1,000,000,000
      // = 59000000000, for 1 it is 0. The upper bound also keeps the product well within int64_t.
      if (delay > 0 && delay < kSecondsLikeDelay) {
        check.warnings.push_back(
            "\"delay\": " + std::to_string(delay) +
            " counts nanoseconds added to one second: the task is available about 1 s after "
            "the put. For " +
            std::to_string(delay) +
            " s send \"delay\": " + std::to_string((delay - 1) * 1'000'000'000) +
            " (or use --after " + std::to_string(delay) + ")");
      }
    }
  }
  // With no payload, unknown members are probably the task's data left unwrapped, so {"email": 1,
  // "id": 2} gets one warning naming both instead of one for each.
  if (!has_payload && !unknown.empty()) {
    std::string names;
    for (const std::string& n : unknown) names += (names.empty() ? "" : ", ") + Quoted(n);
    check.warnings.push_back("no \"payload\" member: " + names +
                             " would be dropped by the service; wrap the task's data as "
                             "{\"payload\": {...}, \"seconds_to_execute\": N}");
  } else {
    for (const std::string& n : unknown) {
      std::string line = "unknown member " + Quoted(n) + " is ignored by the service";
      if (std::string_view like = Resembles(FoldName(n)); !like.empty()) {
        line += " (did you mean " + Quoted(like) + "?)";
      }
      check.warnings.push_back(line);
    }
  }
  if (!has_seconds) {
    check.warnings.push_back(
        "no \"seconds_to_execute\": the lease lasts 0 s, so the next take hands the task out "
        "again while its first worker still works on it; give the seconds the work may take");
  }
  return check;
}

}  // namespace leaseq::ctl
