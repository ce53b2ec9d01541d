#include "metrics/once_per_second.h"

#include <gtest/gtest.h>

namespace ZelFileSystem::Metric {
namespace {

TEST(OncePerSecond, OneEventASecondIsLoggedWithTheCountOfTheOthers) {
    const struct {
        int64_t second;
        bool admitted;
        uint64_t skipped;  // told with an admitted event
    } events[] = {
        {100, true, 0},  {100, false, 0}, {100, false, 0}, {101, true, 2}, {101, false, 0},
        {105, true, 1},  {106, true, 0},  {106, false, 0}, {106, false, 0}, {106, false, 0},
        {99, true, 3},  // a clock that went back still lets a line through
    };
    OncePerSecond gate;
    for (const auto& e : events) {
        uint64_t skipped = 77;
        EXPECT_EQ(gate.admit(e.second, skipped), e.admitted) << e.second;
        EXPECT_EQ(skipped, e.admitted ? e.skipped : 77u) << e.second;
    }
}

}  // namespace
}  // namespace ZelFileSystem::Metric
