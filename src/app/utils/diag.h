#pragma once

#include <string_view>

namespace leaseq {

// Writes `text` to standard error unbuffered, as one write(2) where the kernel allows,
// so lines of concurrent requests never tear each other apart.
void WriteDiagnostic(std::string_view text);

}  // namespace leaseq
