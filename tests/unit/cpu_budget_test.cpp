// The worker count from the CPUs a process may use.
#include "front/cpu_budget.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace tavro::front {
namespace {

TEST(CpuBudget, QuotasAreReadAndRoundedUp) {
    EXPECT_EQ(ParseCpuMax("150000 100000\n"), 1.5);
    EXPECT_EQ(ParseCpuMax("max 100000\n"), std::nullopt);
    EXPECT_EQ(ParseCpuMax(""), std::nullopt);
    EXPECT_EQ(ParseCpuMax("0 100000"), std::nullopt);
    EXPECT_EQ(ParseCfsQuota("200000\n", "100000\n"), 2.0);
    EXPECT_EQ(ParseCfsQuota("-1\n", "100000\n"), std::nullopt);

    struct Case {
        unsigned affinity;
        std::optional<double> quota;
        unsigned want;
    };
    const Case cases[] = {
        {1, std::nullopt, 1},  // pinned to one core
        {8, 1.5, 2},           // a container limited to 1.5 CPUs
        {8, 2.0, 2},          {2, 4.0, 2}, {4, 0.2, 1}, {0, std::nullopt, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WorkerCount(c.affinity, c.quota), c.want)
            << c.affinity << " CPUs, quota " << c.quota.value_or(-1);
    }
}

}  // namespace
}  // namespace tavro::front
