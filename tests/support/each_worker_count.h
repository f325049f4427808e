#pragma once
// A program test that starts the binary many times for each worker count runs as one test per
// worker count, so that each test stays short under the sanitizers; GetParam() is the count.
// Kept apart from run_folder.h so that a change here rebuilds only the tests that use it.
#include <gtest/gtest.h>

#include <string>

namespace morvane_test {

using EachWorkerCount = ::testing::TestWithParam<int>;
inline std::string workerCountName(const ::testing::TestParamInfo<int>& info) {
    return std::to_string(info.param) + "Workers";
}

}  // namespace morvane_test
