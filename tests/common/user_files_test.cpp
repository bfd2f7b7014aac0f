// Replacing a person's file: links followed, permission bits kept, atomic.
#include "common/user_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace talvoreen::user_files {
namespace {

namespace fs = std::filesystem;
using talvoreen::testing::read_file;
using talvoreen::testing::ScopedTempDir;
using talvoreen::testing::write_file;

// Follows links, as stat does, so a mode read through a link is its target's. The mask drops the
// file type and keeps the permission, setuid, setgid and sticky bits. A failed stat gives 0, which
// the mode expected below can't equal.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(UserFiles, LinkTargetFollowsAChain) {
  ScopedTempDir dir;
  fs::create_directories(dir.path("real"));
  fs::create_symlink("real/b", dir.path("a"));               // relative to the link's folder
  fs::create_symlink(dir.path("real/c"), dir.path("real/b"));  // absolute
  EXPECT_EQ(link_target(dir.path("a")), dir.path("real/c"));   // the end need not exist
  EXPECT_EQ(link_target(dir.path("plain")), dir.path("plain"));
  // A link that names itself has no end, so the answer is nullopt and not the path last reached.
  fs::create_symlink("loop", dir.path("loop"));
  EXPECT_EQ(link_target(dir.path("loop")), std::nullopt);
}

TEST(UserFiles, ReplaceKeepsLinkAndModeAndLeavesNoTemporaryFile) {
  ScopedTempDir dir;
  write_file(dir.path("real/f"), "old");
  // 0604 is a mode a newly made file would hardly get by default: under a umask of 022 it would
  // usually be 0644, so losing the old bits shows in the check below.
  ASSERT_EQ(::chmod(dir.path("real/f").c_str(), 0604), 0);
  fs::create_symlink("real/f", dir.path("link"));
  ASSERT_TRUE(replace(dir.path("link"), "new"));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir.path("link"))));
  EXPECT_EQ(read_file(dir.path("real/f")), "new");
  EXPECT_EQ(mode_of(dir.path("real/f")), 0604u);
  // One entry means f alone; a temporary file left beside it would make two.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path("real")), fs::directory_iterator()), 1);
  // A dangling link gets its target made.
  fs::create_symlink("real/g", dir.path("dangling"));
  ASSERT_TRUE(replace(dir.path("dangling"), "made"));
  EXPECT_EQ(read_file(dir.path("real/g")), "made");
}

TEST(UserFiles, AFailedReplaceLeavesWhatWasThere) {
  ScopedTempDir dir;
  write_file(dir.path("d/inside"), "kept");  // a folder where the file should be
  EXPECT_FALSE(replace(dir.path("d"), "new"));
  EXPECT_EQ(read_file(dir.path("d/inside")), "kept");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace talvoreen::user_files
