/*
 * Turns a request's body and headers into values the handlers can use. A caller binds its
 * variables to a decoder and hands it to DecodeBody or DecodeOptionalBody, which apply the
 * process-wide strictness and stream the body through it. For a put, BindPut comes before
 * decoding; ValidKey and WantsId then look at the decoded key, and SetKey comes last because it
 * moves the key out.
 */
#include "app/api/body.h"

#include <algorithm>
#include <atomic>
#include <cctype>

#include "app/api/reasons.h"
#include "json/encode.h"

namespace leaseq::api {
namespace {

// Relaxed order is enough because the flag guards no other data.
std::atomic<bool> strict_bodies{false};

// Says why, when a strict body failed on an unknown member.
json::DecodeStatus explained(json::DecodeStatus status, const std::string& unknown) {
  // Without strictness the decoder never receives the string, so it stays empty and no reason is
  // given here.
  if (status == json::DecodeStatus::kInvalid && !unknown.empty())
    Explain("unknown_member", unknown);
  return status;
}

}  // namespace

void SetStrictBodies(bool on) { strict_bodies.store(on, std::memory_order_relaxed); }
bool StrictBodies() { return strict_bodies.load(std::memory_order_relaxed); }

void ApplyStrictness(json::RecordDecoder& decoder, std::string* name) {
  if (StrictBodies()) decoder.RejectUnknownMembers(name);
}

json::DecodeStatus DecodeBody(http::Request& r, json::RecordDecoder& decoder) {
  std::string unknown;
  ApplyStrictness(decoder, &unknown);
  // The name is passed by reference, so explained sees what decoding wrote into it, whichever
  // argument is evaluated first.
  return explained(json::DecodeFrom(decoder,
                                    [&r](char* buf, size_t cap) {
                                      http::BodyChunk chunk = r.ReadBody(buf, cap);
                                      return json::ReadResult{chunk.n, chunk.error};
                                    }),
                   unknown);
}

json::DecodeStatus DecodeOptionalBody(http::Request& r, json::RecordDecoder& decoder, bool* empty) {
  *empty = true;
  std::string unknown;
  ApplyStrictness(decoder, &unknown);
  return explained(json::DecodeFrom(decoder,
                                    [&r, empty](char* buf, size_t cap) {
                                      http::BodyChunk chunk = r.ReadBody(buf, cap);
                                      // The scan carries over between chunks: after a chunk of two
                                      // spaces the flag is still true, and the '{' of a following
                                      // "{}" clears it for good.
                                      for (size_t i = 0; i < chunk.n && *empty; ++i) {
                                        *empty = buf[i] == ' ' || buf[i] == '\t' ||
                                                 buf[i] == '\r' || buf[i] == '\n';
                                      }
                                      return json::ReadResult{chunk.n, chunk.error};
                                    }),
                   unknown);
}

std::optional<std::string_view> QueueOf(const http::Request& r) {
  const std::string_view queue = r.Header("queue").value_or("");
  if (queue.size() > kMaxQueueBytes || !json::IsUtf8(queue)) return std::nullopt;
  return queue;
}

}  // namespace leaseq::api

namespace leaseq::api {

void BindPut(json::RecordDecoder& d, json::PutBody* body, MemoryBudget::Reservation* reservation) {
  json::BindPutBody(d, body, kMaxKeyBytes + 1, reservation);
}

bool ValidKey(const PutKey& k) {
  if (k.key && k.key->size() > kMaxKeyBytes) return false;
  if (k.ttl_seconds && *k.ttl_seconds < 0) return false;
  // Without a key, an absent ttl or 0 passes while 60 is refused.
  return k.key || !k.ttl_seconds || *k.ttl_seconds == 0;
}

void SetKey(PutKey&& k, InsertedTask* task) {
  task->Key = std::move(k.key);
  task->KeyTtlSeconds = k.ttl_seconds.value_or(0);
}

bool WantsId(const http::Request& r, const PutKey& k) {
  if (k.key) return true;
  // Preferences are comma-separated tokens; only "return=id" is ours.
  std::string_view prefer = r.Header("prefer").value_or("");
  // For "respond-async, Return=ID; x=1" the first pass rejects "respond-async"; the second cuts
  // the rest at the semicolon, trims it to "Return=ID" and matches it whatever its case.
  while (!prefer.empty()) {
    const size_t comma = prefer.find(',');
    std::string_view one = prefer.substr(0, comma);
    one = one.substr(0, one.find(';'));  // its parameters
    while (!one.empty() && (one.front() == ' ' || one.front() == '\t')) one.remove_prefix(1);
    while (!one.empty() && (one.back() == ' ' || one.back() == '\t')) one.remove_suffix(1);
    constexpr std::string_view kReturnId = "return=id";
    // std::equal is given no end for kReturnId, so the sizes must be known to match first.
    if (one.size() == kReturnId.size() &&
        std::equal(one.begin(), one.end(), kReturnId.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      return true;
    }
    // npos + 1 wraps to 0, so without this break the last token would be examined forever.
    if (comma == std::string_view::npos) break;
    prefer.remove_prefix(comma + 1);
  }
  return false;
}

void WriteAdded(const AddResult& added, json::Writer& out) {
  out.Key("id");
  out.String(HexId(added.id));
  out.Key("created");
  out.Bool(added.created);
}

}  // namespace leaseq::api
