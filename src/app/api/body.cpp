#include "app/api/body.h"

#include <atomic>

#include "app/api/reasons.h"
#include "json/encode.h"

namespace leaseq::api {
namespace {

std::atomic<bool> strictBodies{false};

// Says why, when a strict body failed on an unknown member.
json::DecodeStatus explained(json::DecodeStatus status, const std::string& unknown) {
  if (status == json::DecodeStatus::kInvalid && !unknown.empty())
    Explain("unknown_member", unknown);
  return status;
}

}  // namespace

void SetStrictBodies(bool on) { strictBodies.store(on, std::memory_order_relaxed); }
bool StrictBodies() { return strictBodies.load(std::memory_order_relaxed); }

void ApplyStrictness(json::RecordDecoder& decoder, std::string* name) {
  if (StrictBodies()) decoder.RejectUnknownMembers(name);
}

json::DecodeStatus DecodeBody(http::Request& r, json::RecordDecoder& decoder) {
  std::string unknown;
  ApplyStrictness(decoder, &unknown);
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
