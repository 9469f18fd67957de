#include "app/utils/secret.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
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

namespace {

// Why a file of this kind is not one to read; empty when it is.
std::string notReadable(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return std::strerror(EISDIR);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  return "";
}

Status failed(int error) {
  return error == ENOENT ? Status::NotFound(std::strerror(error))
                         : Status::IOError(std::strerror(error));
}

}  // namespace

Status ReadSecretFile(const std::string& path, size_t limit, Secret* out) {
  struct stat st {};
  // Looked at before it is opened: opening a FIFO waits for a writer, and opening a device
  // may act on it.
  if (::stat(path.c_str(), &st) != 0) return failed(errno);
  if (const std::string reason = notReadable(st); !reason.empty()) {
    return Status::IOError(reason);
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return failed(errno);
  // And again once open, in case another file took its place meanwhile.
  std::string reason;
  if (::fstat(fd, &st) != 0) {
    reason = std::strerror(errno);
  } else {
    reason = notReadable(st);
  }
  char buf[4096];
  while (reason.empty()) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) reason = std::strerror(errno);
    if (n <= 0) break;
    out->str().append(buf, static_cast<size_t>(n));
    if (out->size() > limit) reason = "larger than " + std::to_string(limit >> 10) + " KiB";
  }
  explicit_bzero(buf, sizeof buf);
  ::close(fd);
  return reason.empty() ? Status::OK() : Status::IOError(reason);
}

}  // namespace leaseq
