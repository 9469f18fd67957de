// Table cases named by their `name` field, so that test names stay short and the cases stay
// in the table.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace leaseq::test {

struct CaseName {
  template <class Param>
  std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
    return info.param.name;
  }
};

}  // namespace leaseq::test
