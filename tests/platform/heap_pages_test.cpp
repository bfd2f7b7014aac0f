/*
 * Checks how tunables_with_huge_pages merges four glibc allocator settings into a caller's
 * tunables string: a setting the caller already names keeps its value and place, the missing ones
 * are appended after a colon, and nullopt comes back when nothing is missing.
 */
#include "platform/heap_pages.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace talvoreen::heap_pages {
namespace {

TEST(HeapPagesTest, TheHugePageSettingsJoinTheCallersOnesWhereTheyNameNone) {
  struct Case {
    std::optional<std::string> current;
    std::optional<std::string> wanted;
  };
  const std::string rest = "glibc.malloc.mmap_threshold=4194304:glibc.malloc.arena_max=1";
  const std::string both = "glibc.malloc.hugetlb=1:glibc.malloc.top_pad=33554432:" + rest;
  // Appended settings keep the order hugetlb, top_pad, mmap_threshold, arena_max with the named
  // ones left out: a caller who sets arena_max and top_pad gains only hugetlb and mmap_threshold.
  const std::vector<Case> cases = {
      {std::nullopt, both},
      {"", both},
      {"glibc.malloc.tcache_count=0", "glibc.malloc.tcache_count=0:" + both},
      // The caller's own choices stand, whichever they are.
      {"glibc.malloc.hugetlb=0", "glibc.malloc.hugetlb=0:glibc.malloc.top_pad=33554432:" + rest},
      {"glibc.malloc.arena_max=8:glibc.malloc.top_pad=0",
       "glibc.malloc.arena_max=8:glibc.malloc.top_pad=0:glibc.malloc.hugetlb=1:"
       "glibc.malloc.mmap_threshold=4194304"},
      {"glibc.malloc.top_pad=1:glibc.malloc.hugetlb=2:glibc.malloc.mmap_threshold=1:"
       "glibc.malloc.arena_max=3",
       std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<std::string_view> current =
        c.current ? std::optional<std::string_view>(*c.current) : std::nullopt;
    EXPECT_EQ(tunables_with_huge_pages(current), c.wanted) << c.current.value_or("(unset)");
  }
}

}  // namespace
}  // namespace talvoreen::heap_pages
