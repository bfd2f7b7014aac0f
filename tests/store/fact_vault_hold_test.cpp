// A memory directory held for writing: made with its folder, one thread of one process at a time,
// and a wait bounded by the caller that says who held it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>
#include <optional>
#include <string>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "store/fact_vault.hpp"
#include "store/fact_vault_fixture.hpp"
#include "support/stopped_holder.hpp"

namespace talvoreen::fact_vault {
namespace {

using talvoreen::testing::StoppedHolder;

// A limit this many seconds from now, for every lock the thread takes while it lives.
class WithinSeconds {
 public:
  explicit WithinSeconds(double seconds)
      : until_(files::wait_clock() + seconds), bound_([this] { return until_ - files::wait_clock(); }) {}

 private:
  double until_;
  files::LockWaitBound bound_;
};

// The text of the WriteError that `take` throws; "" when it throws none.
template <class Take>
std::string refusal(Take&& take) {
  try {
    take();
  } catch (const WriteError& e) {
    return e.what();
  }
  return "";
}

class WriteHolds : public testing::StoreTest {
 protected:
  std::string mem() const { return path("proj/.talvoreen/memory"); }
};

TEST_F(WriteHolds, TheHoldIsMadeWithItsFolderBeforeTheFirstWrite) {
  EXPECT_NE(refusal([&] { WriteHold::take(mem()); }).find("cannot write to " + mem() + ": "), std::string::npos);
  EXPECT_FALSE(files::exists(mem()));
  {
    const WriteHold hold = WriteHold::take(mem(), /*create=*/true);
    EXPECT_TRUE(hold.covers(jsonl_path(mem())));
    EXPECT_FALSE(hold.covers(path("proj/memory.jsonl")));
  }
  struct stat st {};
  ASSERT_EQ(::lstat(files::join(mem(), files::kLockFolder, kWriteHoldName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(WriteHolds, OneThreadOfThisProcessHoldsADirectoryAtATime) {
  std::optional<WriteHold> held(WriteHold::take(mem(), true));
  EXPECT_THROW(WriteHold::take(mem()), std::logic_error) << "a second hold would wait for itself";
  auto other = std::async(std::launch::async, [&] {
    const WithinSeconds bound(0.2);
    return refusal([&] { WriteHold::take(mem()); });
  });
  EXPECT_NE(other.get().find("cannot write to " + mem() + ": another write of this daemon has held " +
                             files::join(mem(), files::kLockFolder, kWriteHoldName) + " for "),
            std::string::npos);
  held.reset();
  auto after = std::async(std::launch::async, [&] {
    const WithinSeconds bound(30.0);
    return refusal([&] { WriteHold::take(mem()); });
  });
  EXPECT_EQ(after.get(), "");
}

// Another process of this user that holds the directory and is stopped: the wait ends with the
// caller's bound, and the error says which process, that it is stopped, and what to do.
TEST_F(WriteHolds, AStoppedProcessHoldingTheDirectoryIsNamed) {
  const std::string dir = mem();
  StoppedHolder holder([&] { return std::make_optional(WriteHold::take(dir, true)); });
  ASSERT_TRUE(holder.stopped());
  std::string why;
  {
    const WithinSeconds bound(0.2);
    why = refusal([&] { WriteHold::take(dir); });
  }
  const std::string pid = std::to_string(holder.pid());
  EXPECT_NE(why.find("cannot write to " + dir + ": process " + pid + " has held " +
                     files::join(dir, files::kLockFolder, kWriteHoldName) + " for "),
            std::string::npos)
      << why;
  EXPECT_NE(why.find(" and is stopped: continue it (kill -CONT " + pid + ") or end it, then try again"),
            std::string::npos)
      << why;
  EXPECT_EQ(holder.go_on(), 0);
  EXPECT_EQ(refusal([&] { WriteHold::take(dir); }), "");
}

}  // namespace
}  // namespace talvoreen::fact_vault
