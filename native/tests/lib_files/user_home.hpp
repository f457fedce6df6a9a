// A temporary home folder with the user folders, a folder outside them, and helpers to set the
// environment and call a command through the dispatcher.
#pragma once
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>

#include "support/scoped_env.hpp"

#include "lib/dispatch.hpp"
#include "support/dispatch_call.hpp"

namespace files_test {

namespace fs = std::filesystem;
using lib::json;

using test_support::ScopedEnv;

inline void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets a file's modification time (nanoseconds since the epoch, may be negative).
inline void set_mtime(const fs::path& p, long long sec, long nsec) {
  struct timespec ts[2];
  ts[0].tv_sec = sec;
  ts[0].tv_nsec = nsec;
  ts[1] = ts[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0) << p;
}

// root/home holds the user folders plus "DesktopOld", "OneDrive/Documents" and an XDG
// pictures folder "Images"; root/outside lies beside the home folder. HOME points at the home
// folder, USERPROFILE and XDG_CONFIG_HOME are unset for the fixture's life.
class UserHome : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/hc-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = fs::canonical(tmpl);
    home_ = root_ / "home";
    outside_ = root_ / "outside";
    for (const char* d : {"Desktop", "Documents", "Downloads", "Pictures", "Videos", "OneDrive/Desktop",
                          "OneDrive/Pictures", "OneDrive/Videos", "OneDrive/Documents", "OneDrive/Downloads",
                          "DesktopOld", "Images", ".config"})
      fs::create_directories(home_ / d);
    fs::create_directories(outside_);
    write_file(home_ / ".config/user-dirs.dirs",
               "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
               "XDG_PICTURES_DIR=\"$HOME/Images\"\nXDG_TEMPLATES_DIR=\"$HOME/\"\n");
    env_home_.emplace("HOME", home_.string());
    env_profile_.emplace("USERPROFILE", std::nullopt);
    env_xdg_.emplace("XDG_CONFIG_HOME", std::nullopt);
  }
  void TearDown() override {
    env_xdg_.reset();
    env_profile_.reset();
    env_home_.reset();
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }

  fs::path home(const std::string& rel = "") const { return rel.empty() ? home_ : home_ / rel; }
  fs::path outside(const std::string& rel = "") const { return rel.empty() ? outside_ : outside_ / rel; }
  fs::path touch(const fs::path& p, const std::string& bytes = "x") const {
    fs::create_directories(p.parent_path());
    write_file(p, bytes);
    return p;
  }

  fs::path root_, home_, outside_;
  std::optional<ScopedEnv> env_home_, env_profile_, env_xdg_;
};

using test_support::call;

// The reply value of a call that must succeed.
inline json reply_of(const std::string& name, json args) {
  auto o = call(name, std::move(args));
  EXPECT_TRUE(o.ok) << name << ": " << o.error;
  return o.reply.value;
}

// The error text of a call that must fail.
inline std::string error_of(const std::string& name, json args) {
  auto o = call(name, std::move(args));
  EXPECT_FALSE(o.ok) << name << " answered " << o.reply.value.dump();
  return o.error;
}

}  // namespace files_test
