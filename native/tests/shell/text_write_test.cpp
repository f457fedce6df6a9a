// Text-file writes of the page: only the path a save dialog has just returned (once) or below
// the application's data folder; whole files, never half-written; the private data folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/user_file.hpp"
#include "shell/services.hpp"

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class TextWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/hc-write-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    fs::create_directories(base_ / "data/sub");
    fs::create_directories(base_ / "elsewhere");
    fs::create_symlink(base_ / "elsewhere", base_ / "data/escape");
    data_ = (base_ / "data").string();
  }
  void TearDown() override { fs::remove_all(base_); }

  fs::path base_;
  std::string data_;
  shell::WriteGrants grants_;
};

TEST_F(TextWrite, SaveDialogPathIsWritableOnce) {
  const std::string target = (base_ / "elsewhere/report.html").string();
  EXPECT_EQ(shell::write_text_file(target, "x", grants_, data_).error(), shell::kWriteNotChosenText);
  grants_.grant(target);
  ASSERT_TRUE(shell::write_text_file(target, "<p>é</p>", grants_, data_));
  EXPECT_EQ(slurp(target), "<p>é</p>");
  EXPECT_EQ(shell::write_text_file(target, "again", grants_, data_).error(), shell::kWriteNotChosenText);
  EXPECT_EQ(slurp(target), "<p>é</p>");
}

TEST_F(TextWrite, GrantIsForThatExactPathOfTheLatestDialog) {
  grants_.grant((base_ / "elsewhere/a.csv").string());
  EXPECT_FALSE(shell::write_text_file((base_ / "elsewhere/b.csv").string(), "x", grants_, data_));
  EXPECT_FALSE(fs::exists(base_ / "elsewhere/b.csv"));
  grants_.grant((base_ / "elsewhere/b.csv").string());
  EXPECT_FALSE(shell::write_text_file((base_ / "elsewhere/a.csv").string(), "x", grants_, data_));
  EXPECT_TRUE(shell::write_text_file((base_ / "elsewhere/b.csv").string(), "x", grants_, data_));
}

TEST_F(TextWrite, BelowTheDataFolderWithoutDialog) {
  ASSERT_TRUE(shell::write_text_file(data_ + "/sub/state.json", "{}", grants_, data_));
  EXPECT_EQ(slurp(data_ + "/sub/state.json"), "{}");
  ASSERT_TRUE(shell::write_text_file(data_ + "/sub/state.json", "{\"n\":2}", grants_, data_));  // replaced whole
  EXPECT_EQ(slurp(data_ + "/sub/state.json"), "{\"n\":2}");
  // A folder link out of the data folder is judged by where it leads.
  EXPECT_EQ(shell::write_text_file(data_ + "/escape/x.txt", "x", grants_, data_).error(), shell::kWriteNotChosenText);
  EXPECT_EQ(shell::write_text_file(data_ + "/sub/../../elsewhere/x.txt", "x", grants_, data_).error(),
            shell::kWriteNotChosenText);
  EXPECT_FALSE(fs::exists(base_ / "elsewhere/x.txt"));
}

TEST_F(TextWrite, BadPathsAndFailuresLeaveNothingBehind) {
  EXPECT_EQ(shell::write_text_file("relative.txt", "x", grants_, data_).error(), shell::kWriteNeedsAbsoluteText);
  EXPECT_EQ(shell::write_text_file("", "x", grants_, data_).error(), shell::kWriteNeedsAbsoluteText);
  // A missing folder: the granted write fails with the system's text and leaves no file.
  const std::string missing = (base_ / "nowhere/r.txt").string();
  grants_.grant(missing);
  auto r = shell::write_text_file(missing, "x", grants_, data_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("écriture : ", 0), 0u) << r.error();
  // A folder in the way is not replaced.
  grants_.grant(data_ + "/sub");
  EXPECT_FALSE(shell::write_text_file(data_ + "/sub", "x", grants_, data_));
  EXPECT_TRUE(fs::is_directory(data_ + "/sub"));
  for (const auto& e : fs::directory_iterator(data_))
    EXPECT_EQ(e.path().filename().string().rfind(".", 0), std::string::npos) << "temporary file left: " << e.path();
}

TEST_F(TextWrite, PrivateDataFolder) {
  const std::string dir = (base_ / "xdg/fr.halvorn.corvada").string();
  ASSERT_TRUE(shell::ensure_private_dir(dir));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::chmod(dir.c_str(), 0755);
  ASSERT_TRUE(shell::ensure_private_dir(dir));
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(shell::ensure_private_dir(""));
}

// A subfolder swapped with a link to an outside folder, in a loop, while text files are written
// below the data folder: nothing lands outside it. Bounded in count and time.
class TextWriteSwapRace : public TextWrite, public ::testing::WithParamInterface<bool> {};

TEST_P(TextWriteSwapRace, NothingIsWrittenOutside) {
  platform::set_openat2_allowed(GetParam());
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    while (!stop) {
      ::syscall(SYS_renameat2, AT_FDCWD, (base_ / "data/sub").c_str(), AT_FDCWD, (base_ / "data/escape").c_str(),
                RENAME_EXCHANGE);
      ++swaps;
    }
  });
  int written = 0, calls = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (int i = 0; i < 3000 && std::chrono::steady_clock::now() < until; ++i, ++calls) {
    const std::string target = data_ + "/sub/w" + std::to_string(i % 40) + ".txt";
    if (shell::write_text_file(target, "x", grants_, data_)) ++written;
  }
  stop = true;
  swapper.join();
  platform::set_openat2_allowed(true);
  int outside = 0;
  for (const auto& e : fs::directory_iterator(base_ / "elsewhere")) {
    (void)e;
    ++outside;
  }
  EXPECT_GT(swaps.load(), 100);
  EXPECT_GT(calls, 50);
  EXPECT_GT(written, 0);
  EXPECT_EQ(outside, 0) << "files written outside the folder that was judged, of " << calls << " writes";
}

INSTANTIATE_TEST_SUITE_P(OpenAt2AndWalk, TextWriteSwapRace, ::testing::Bool());

TEST(AppDataDir, XdgDataHomeElseHome) {
  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  const char* old_home = std::getenv("HOME");
  std::string keep_xdg = old_xdg ? old_xdg : "", keep_home = old_home ? old_home : "";
  ::setenv("XDG_DATA_HOME", "/x/data", 1);
  ::setenv("HOME", "/h", 1);
  EXPECT_EQ(shell::app_data_dir("fr.halvorn.corvada"), "/x/data/fr.halvorn.corvada");
  ::setenv("XDG_DATA_HOME", "relative", 1);  // not absolute: ignored, as the XDG rules say
  EXPECT_EQ(shell::app_data_dir("fr.halvorn.corvada"), "/h/.local/share/fr.halvorn.corvada");
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(shell::app_data_dir("fr.halvorn.corvada"), "/h/.local/share/fr.halvorn.corvada");
  if (old_xdg) ::setenv("XDG_DATA_HOME", keep_xdg.c_str(), 1);
  if (old_home) ::setenv("HOME", keep_home.c_str(), 1); else ::unsetenv("HOME");
}

}  // namespace

namespace {

// A data folder that is itself a link (to a folder outside HOME) is not the data folder: a
// write there needs the dialog's leave like any other folder's, and nothing lands behind it.
TEST_F(TextWrite, ADataFolderThatIsALinkIsNotFollowed) {
  const fs::path linked = base_ / "linked-data";
  fs::create_symlink(base_ / "elsewhere", linked);
  for (const std::string& data : {linked.string(), linked.string() + "/"}) {
    const auto w = shell::write_text_file((linked / "x.json").string(), "{}", grants_, data);
    ASSERT_FALSE(w) << data;
    EXPECT_EQ(w.error(), shell::kWriteNotChosenText) << data;
  }
  EXPECT_TRUE(fs::is_empty(base_ / "elsewhere"));
  // The real data folder given with a trailing "/" still takes writes without a dialog.
  EXPECT_TRUE(shell::write_text_file((base_ / "data/y.json").string(), "{}", grants_, data_ + "/"));
}

}  // namespace
