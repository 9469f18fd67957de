/*
 * Builds test certificates by running openssl through the shell and leaves the results as files in
 * the caller's directory. A CA has to be made before a pair, since signing reads its certificate
 * and key back from disk.
 */
#include "support/tls_files.h"

#include <sys/wait.h>

#include <cstdio>
#include <fstream>

namespace leaseq::test {

std::string RunCommand(const std::string& command, int* status) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) {
    *status = -1;
    return out;
  }
  char buf[4096];
  // Reads to end of file before pclose, so the command cannot block on a full pipe.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // Exit code 3 gives 3; death by signal 9 gives 128 + 9 = 137, as shells report it.
  const int raw = ::pclose(p);
  *status = raw == -1 ? -1 : WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return out;
}

namespace {

bool Run(const std::string& command, std::string* error) {
  int status = 0;
  const std::string out = RunCommand(command, &status);
  if (status == 0) return true;
  *error = command + " failed (" + std::to_string(status) + "): " + out;
  return false;
}

}  // namespace

// The paths go unquoted into a shell command, so they must hold no spaces or shell characters.
bool MakeTlsCa(const std::string& dir, const std::string& name, TlsCa* ca, std::string* error) {
  ca->cert = dir + "/" + name + "-ca.pem";
  ca->key = dir + "/" + name + "-ca.key";
  return Run(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
      " -subj /CN=" +
          name + "-ca -keyout " + ca->key + " -out " + ca->cert,
      error);
}

bool MakeTlsPair(const std::string& dir, const std::string& name, const TlsCa& ca, TlsPair* pair,
                 std::string* error) {
  pair->cert = dir + "/" + name + ".pem";
  pair->key = dir + "/" + name + ".key";
  const std::string csr = dir + "/" + name + ".csr";
  const std::string ext = dir + "/" + name + ".ext";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // openssl reads it.
  std::ofstream(ext) << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
  return Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" + name +
                 " -keyout " + pair->key + " -out " + csr,
             error) &&
         Run("openssl x509 -req -days 2 -in " + csr + " -CA " + ca.cert + " -CAkey " + ca.key +
                 " -CAcreateserial -extfile " + ext + " -out " + pair->cert,
             error);
}

}  // namespace leaseq::test
