// Test runner of the platform tests.  HIPHOST_TEST_PERTURBATION=<seed> runs
// every test under seeded schedule perturbation (fiber interleaving and the
// turns of parked blocks), so that ordering bugs show up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  // Death tests run in a fresh process: the runtime's worker threads must
  // not be forked.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  hiphost::testing::set_schedule_perturbation(platform_tests::requested_perturbation());
  // Occupancy without the device build's table, whether or not it was run:
  // the tests that need one load their own.
  hiphost::testing::load_kernel_resources("");
  return RUN_ALL_TESTS();
}
