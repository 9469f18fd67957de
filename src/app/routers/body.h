// Reading a JSON request body through the shared decoder.
#pragma once

#include "http/router.h"
#include "json/decode.h"

namespace leaseq {

// Feeds the body of `r` to `decoder` piece by piece, stopping as soon as the first JSON
// value is complete, and returns the decoder's verdict.
json::DecodeStatus DecodeBody(http::Request& r, json::RecordDecoder& decoder);

// As DecodeBody, for a body that may be left out: `*empty` tells whether it held nothing
// but spaces, tabs and line ends (which the decoder alone counts as undecodable).
json::DecodeStatus DecodeOptionalBody(http::Request& r, json::RecordDecoder& decoder, bool* empty);

// The queue named by the request: the first "queue" header, or the empty name.
std::string QueueOf(const http::Request& r);

}  // namespace leaseq
