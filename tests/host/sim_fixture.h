// Common fixture: a fresh simulated world per test, checked for misuse after.
#ifndef VORN_TESTS_HOST_SIM_FIXTURE_H
#define VORN_TESTS_HOST_SIM_FIXTURE_H

#include "platform/sim/sim.h"
#include "port/port_api.h"
#include "tests/support/pattern.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace vorn::test {

using testsupport::pattern;

// The USB printer interface the tests add.
inline constexpr char printer_path[] = "\\\\?\\usb#vid_0001&pid_0001#printer";

class SimTest : public ::testing::Test {
  protected:
    void SetUp() override { sim::reset(); }
    void TearDown() override {
        EXPECT_THAT(sim::violations(), ::testing::IsEmpty());
        if (check_held_) {
            EXPECT_THAT(sim::held(), ::testing::IsEmpty()) << "left held at the end of the test";
        }
        EXPECT_EQ(sim::stale_handle_calls(), 0u) << "calls that named a closed handle";
    }
    // For a test that leaves something held on purpose.
    void leave_held() { check_held_ = false; }

    // Calls made since the test began, as "Op" names, for order checks.
    static std::vector<std::string> op_names(size_t from = 0) {
        std::vector<std::string> out;
        const auto &c = sim::calls();
        for (size_t i = from; i < c.size(); i++) out.push_back(sim::op_name(c[i].op));
        return out;
    }

  private:
    bool check_held_ = true;
};

} // namespace vorn::test

#endif
