#include "app/api/body.h"

#include "json/encode.h"

namespace leaseq::api {

json::DecodeStatus DecodeBody(http::Request& r, json::RecordDecoder& decoder) {
  return json::DecodeFrom(decoder, [&r](char* buf, size_t cap) {
    http::BodyChunk chunk = r.ReadBody(buf, cap);
    return json::ReadResult{chunk.n, chunk.error};
  });
}

json::DecodeStatus DecodeOptionalBody(http::Request& r, json::RecordDecoder& decoder, bool* empty) {
  *empty = true;
  return json::DecodeFrom(decoder, [&r, empty](char* buf, size_t cap) {
    http::BodyChunk chunk = r.ReadBody(buf, cap);
    for (size_t i = 0; i < chunk.n && *empty; ++i) {
      *empty = buf[i] == ' ' || buf[i] == '\t' || buf[i] == '\r' || buf[i] == '\n';
    }
    return json::ReadResult{chunk.n, chunk.error};
  });
}

std::optional<std::string_view> QueueOf(const http::Request& r) {
  const std::string_view queue = r.Header("queue").value_or("");
  if (queue.size() > kMaxQueueBytes || !json::IsUtf8(queue)) return std::nullopt;
  return queue;
}

}  // namespace leaseq::api
