// Temporary files of the atomic writer: those a killed write left (no writer holds them) are
// removed at the next write in their folder and at the program's start, whatever their age;
// one a live writer holds is kept.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "platform/atomic_write.hpp"

namespace {

namespace fs = std::filesystem;

class Temporaries : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/hc-atomic-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A temporary file of the writer's own pattern, `age_s` seconds old.
  fs::path left_over(const std::string& letters, int age_s) {
    const fs::path p = dir_ / (".hc-" + letters + ".tmp");
    std::ofstream(p) << std::string(1000, 'x');
    const struct timespec t[2] = {{::time(nullptr) - age_s, 0}, {::time(nullptr) - age_s, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
    return p;
  }
  fs::path dir_;
};

TEST_F(Temporaries, AKilledWritesFileGoesAtTheNextWriteALiveOneStays) {
  const fs::path killed = left_over("killed000001", 60);
  const fs::path live = left_over("live00000001", 60);
  const fs::path fresh = left_over("fresh0000001", 0);  // a writer between its creation and its lock
  const fs::path other = dir_ / ".hc-notours.tmp";
  std::ofstream(other) << "x";
  // A live writer: its lock is held through another open of the file.
  const int holder = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  ASSERT_TRUE(platform::write_file_atomic(dir_ / "target.txt", "new"));
  EXPECT_FALSE(fs::exists(killed)) << "an hour is not needed to know a killed write's file";
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(other));
  ::close(holder);
  // At the program's start, by path: the writer gone, its file goes.
  platform::remove_stale_temporaries(dir_);
  EXPECT_FALSE(fs::exists(live));
  EXPECT_TRUE(fs::exists(dir_ / "target.txt"));
}

}  // namespace
