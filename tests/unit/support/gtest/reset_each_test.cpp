// Every unit test starts from a clean machine: no recorded calls, default registers and
// ports, an empty console line. Registered before main runs, so no test can forget it.
#include <gtest/gtest.h>

#include "support/doubles.h"

namespace {

class ResetEachTest : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo &) override { host::reset(); }
};

const bool registered = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new ResetEachTest);
    return true;
}();

} // namespace
