/*
 * Moves secrets from the environment or a file into wiping strings, then zeroes the memory they
 * passed through.
 */
#include "app/utils/secret.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace leaseq {

Secret TakeSecretFromEnv(const char* name) {
  Secret value;
  const size_t name_len = std::strlen(name);
  std::vector<char*> entries;  // every entry of the name, not only the one getenv sees
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    // The '=' test keeps a longer name that merely starts with this one from matching.
    if (std::strncmp(*e, name, name_len) == 0 && (*e)[name_len] == '=') entries.push_back(*e);
  }
  if (!entries.empty()) value.str().append(entries.front() + name_len + 1);
  // Comes before the wipe, because unsetenv finds entries by the name that the wipe erases.
  unsetenv(name);
  for (char* entry : entries) explicit_bzero(entry, std::strlen(entry));
  return value;
}

bool ReadSecretFile(const std::string& path, Secret* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    // Appends, so earlier content of out stays, as does a partial read on failure.
    out->str().append(buf, static_cast<size_t>(n));
  }
  explicit_bzero(buf, sizeof buf);
  ::close(fd);
  return ok;
}

}  // namespace leaseq
