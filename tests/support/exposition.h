// The service's /metrics text as the endpoint suites read it: its samples, and whether
// promtool, where installed, accepts it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "support/memdb.h"

namespace leaseq::test {

// "name{labels}" -> value, for every sample of an exposition.
inline std::map<std::string, double> Samples(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

// Where promtool is, if anywhere.
inline std::optional<std::string> Promtool() {
  for (const char* path : {"/usr/bin/promtool", "/usr/local/bin/promtool"}) {
    if (access(path, X_OK) == 0) return std::string(path);
  }
  return std::nullopt;
}

// `promtool check metrics` on `text` passes and says nothing; call with
// ASSERT_NO_FATAL_FAILURE.
inline void ExpectPromtoolPasses(const std::string& promtool, const std::string& text) {
  const std::string file = ::testing::TempDir() + "leaseq-metrics-" + RandomToken(8);
  FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  FILE* out = popen((promtool + " check metrics < " + file + " 2>&1").c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string said;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, out)) said.append(buf, n);
  const int status = pclose(out);
  std::remove(file.c_str());
  EXPECT_EQ(status, 0) << said;
  EXPECT_EQ(said, "");
}

}  // namespace leaseq::test
