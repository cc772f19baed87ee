/*
 * Tests the service's descriptor handling: raise_descriptor_limit lifts the soft RLIMIT_NOFILE to
 * the hard limit and reports it, with an unlimited hard limit reported as UINT64_MAX, and
 * descriptors_fit decides whether a limit has room for some number of instances.
 */
#include "service.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>

namespace vellumtide::translator {
namespace {

TEST(Service, RaisesTheSoftDescriptorLimitToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The soft limit is first lowered to 64, so a hard limit at or below 64 leaves nothing to raise.
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max <= 64) GTEST_SKIP() << "hard limit too low";
  const rlimit low{64, saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const std::uint64_t now = raise_descriptor_limit();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(after.rlim_cur, saved.rlim_max);
  EXPECT_EQ(now, saved.rlim_max == RLIM_INFINITY ? UINT64_MAX : saved.rlim_max);
}

TEST(Service, DescriptorsFitTheInstancesBesideTheServicesOwn) {
  struct Case {
    std::uint64_t limit;
    std::size_t instances;
    bool fit;
  };
  // The cases match a reserve of 64 plus two per instance: 64 + 2×480 = 1024 fits, but 481 needs
  // 1026, and SIZE_MAX instances must not wrap round to fit even an unbounded limit.
  const Case cases[] = {
      {64, 0, true},     {64, 1, false},     {66, 1, true},         {64, 100, false},
      {1024, 480, true}, {1024, 481, false}, {UINT64_MAX, 1, true}, {UINT64_MAX, SIZE_MAX, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.limit << " descriptors, " << c.instances << " instances");
    EXPECT_EQ(descriptors_fit(c.limit, c.instances), c.fit);
  }
}

}  // namespace
}  // namespace vellumtide::translator
