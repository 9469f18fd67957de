/*
 * Streams request bodies into the JSON decoder through a callback that hands on each chunk's byte
 * count and error, and takes the queue name from a header.
 */
#include "app/routers/body.h"

#include <string>

namespace leaseq {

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
    // One byte that is not blank clears the flag for good; a body without bytes leaves it true.
    for (size_t i = 0; i < chunk.n && *empty; ++i) {
      *empty = buf[i] == ' ' || buf[i] == '\t' || buf[i] == '\r' || buf[i] == '\n';
    }
    return json::ReadResult{chunk.n, chunk.error};
  });
}

std::string QueueOf(const http::Request& r) { return std::string(r.Header("queue").value_or("")); }

}  // namespace leaseq
