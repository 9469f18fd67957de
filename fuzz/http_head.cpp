// The head parser reads a request as it arrives, in pieces of any size: cut anywhere, the
// input must read exactly as it does whole, and what it accepts must be well formed.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/path.h"
#include "http/request_parser.h"

namespace {

using leaseq::http::HeadParser;

constexpr size_t kLimit = 4096;

bool HasByte(std::string_view s, std::string_view bytes) {
  return s.find_first_of(bytes) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool skip_blank = data[0] & 1;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t cut = input.empty() ? 0 : data[0] % (input.size() + 1);

  HeadParser whole(kLimit, skip_blank);
  const HeadParser::Status expected = whole.Parse(input, true);

  HeadParser pieces(kLimit, skip_blank);
  HeadParser::Status got = pieces.Parse(input.substr(0, cut), false);
  if (got == HeadParser::Status::kIncomplete) got = pieces.Parse(input, true);
  if (got != expected) abort();
  if (got != HeadParser::Status::kComplete) return 0;
  if (pieces.Size() != whole.Size() || pieces.Fields() != whole.Fields() ||
      pieces.Method() != whole.Method() || pieces.Target() != whole.Target()) {
    abort();
  }
  if (whole.Size() > input.size() || whole.Size() > kLimit) abort();
  if (whole.Method().empty() || !leaseq::http::TargetPath(whole.Method(), whole.Target())) abort();
  for (const auto& [name, value] : whole.Fields()) {
    if (name.empty() || HasByte(name, std::string_view(" \t:\r\n\0", 6))) abort();
    if (HasByte(value, std::string_view("\r\n\0", 3))) abort();
  }
  leaseq::http::ReadFraming(whole);
  return 0;
}
