#include "app/utils/diag.h"

#include <unistd.h>

#include <cerrno>

namespace leaseq {

void WriteDiagnostic(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace leaseq
