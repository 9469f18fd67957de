// The load generator's command line: --name value pairs after the subcommand.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace leaseq::bench {

// --name value pairs; a name may repeat (--watch).
class Options {
 public:
  // Stops at the first malformed argument and returns false; pairs read before it stay stored.
  bool Parse(int argc, char** argv, int first) {
    for (int i = first; i < argc; ++i) {
      std::string a = argv[i];
      if (!a.starts_with("--")) return Fail("unexpected argument " + a);
      if (i + 1 >= argc) return Fail("missing value for " + a);
      // The next argument is the value even if it starts with dashes: in "--a --b 1", a gets "--b"
      // and "1" is then refused.
      values_[a.substr(2)].push_back(argv[++i]);
    }
    return true;
  }
  // When a name repeats, the last value wins.
  std::string Str(const std::string& name, const std::string& fallback) const {
    auto it = values_.find(name);
    return it == values_.end() ? fallback : it->second.back();
  }
  long long Int(const std::string& name, long long fallback) const {
    auto it = values_.find(name);
    // The fallback covers only an absent name; text that does not start with a number reads as 0.
    return it == values_.end() ? fallback : std::atoll(it->second.back().c_str());
  }
  double Num(const std::string& name, double fallback) const {
    auto it = values_.find(name);
    return it == values_.end() ? fallback : std::atof(it->second.back().c_str());
  }
  std::vector<std::string> All(const std::string& name) const {
    auto it = values_.find(name);
    return it == values_.end() ? std::vector<std::string>{} : it->second;
  }

 private:
  bool Fail(const std::string& msg) {
    std::fprintf(stderr, "loadgen: %s\n", msg.c_str());
    return false;
  }
  // Keys lack the leading dashes. An entry is created only along with its first value, so back()
  // is valid on any entry found.
  std::map<std::string, std::vector<std::string>> values_;
};

}  // namespace leaseq::bench
