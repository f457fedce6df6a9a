// The asset scope: canonical containment under the user folders (symbolic links resolved),
// served extensions, and the byte ranges of Range headers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "shell/asset_scope.hpp"

namespace {

namespace fs = std::filesystem;

// Checks which files the window may be given and which part of them a request gets. Each test
// builds a temporary tree with two served folders, a look-alike sibling, an outside folder and
// links between them, then asks resolve_asset for paths in it. A path is resolved to its real
// target before it is compared with the roots, so links and ".." are judged by where they lead.
// The ByteRange tests need no files: they check the parsing of a header against a size and the
// text built from the result.
class AssetScope : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/hc-asset-XXXXXX";
    // mkdtemp writes the final name over the X characters, so the template must be a writable
    // array.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    // PicturesX begins with the name of a served folder, which a plain comparison of text prefixes
    // would let through.
    for (const char* d : {"home/Videos", "home/Pictures", "home/PicturesX", "outside"}) fs::create_directories(base_ / d);
    write("home/Videos/night.mp4", "0123456789");
    write("home/Pictures/sky.JPG", "jpeg");
    write("home/Pictures/notes.txt", "text");
    write("home/Pictures/stack.fits", "fits");
    write("home/PicturesX/sky.png", "png");
    write("outside/clip.mp4", "secret");
    fs::create_symlink(base_ / "outside/clip.mp4", base_ / "home/Videos/link.mp4");
    fs::create_symlink(base_ / "outside", base_ / "home/Videos/dir-link");
    fs::create_symlink(base_ / "home/Videos/night.mp4", base_ / "home/Videos/inner-link.mp4");
    // A folder with a served extension: the name alone must not make it a file.
    fs::create_directories(base_ / "home/Videos/folder.mp4");
    // The last root does not exist; it must not keep the other two from serving.
    roots_ = {(base_ / "home/Videos").string(), (base_ / "home/Pictures").string(), (base_ / "home/Missing").string()};
  }
  void TearDown() override { fs::remove_all(base_); }
  void write(const std::string& rel, const std::string& text) { std::ofstream(base_ / rel) << text; }
  std::string p(const std::string& rel) const { return (base_ / rel).string(); }

  fs::path base_;
  std::vector<std::string> roots_;
};

TEST_F(AssetScope, RefusalTable) {
  struct Row {
    std::string rel;
    // Compared with the exact text, so a row also fixes which refusal is given, not just that
    // there is one.
    const char* error;  // nullptr: served
  };
  const Row rows[] = {
      {"home/Videos/night.mp4", nullptr},
      {"home/Pictures/sky.JPG", nullptr},  // extensions compared without case
      {"home/Videos/inner-link.mp4", nullptr},  // a link that stays inside is its target
      {"home/Videos/link.mp4", shell::kAssetOutsideText},  // a link out of Videos
      {"home/Videos/dir-link/clip.mp4", shell::kAssetOutsideText},
      {"home/Videos/../../outside/clip.mp4", shell::kAssetOutsideText},
      {"home/PicturesX/sky.png", shell::kAssetOutsideText},  // a sibling sharing the prefix
      {"outside/clip.mp4", shell::kAssetOutsideText},
      {"home/Pictures/notes.txt", shell::kAssetTypeText},
      {"home/Pictures/stack.fits", shell::kAssetTypeText},  // the page cannot show FITS
      {"home/Videos/folder.mp4", shell::kAssetMissingText},
      {"home/Videos/none.mp4", shell::kAssetMissingText},
  };
  for (const auto& r : rows) {
    auto got = shell::resolve_asset(p(r.rel), roots_);
    if (!r.error) {
      ASSERT_TRUE(got) << r.rel << ": " << got.error();
      // The answer holds the resolved path: inner-link.mp4 comes back as night.mp4.
      EXPECT_EQ(got->path, fs::canonical(p(r.rel)).string()) << r.rel;
    } else {
      ASSERT_FALSE(got) << r.rel;
      EXPECT_EQ(got.error(), r.error) << r.rel;
    }
  }
}

TEST_F(AssetScope, RootItselfRelativePathsAndEmptyScope) {
  EXPECT_FALSE(shell::resolve_asset(p("home/Videos"), roots_));
  // A relative path is not looked up under the roots, even when it would name a served file there.
  EXPECT_EQ(shell::resolve_asset("home/Videos/night.mp4", roots_).error(), shell::kAssetMissingText);
  EXPECT_EQ(shell::resolve_asset("", roots_).error(), shell::kAssetMissingText);
  // An empty list of roots allows nothing, rather than lifting the limit.
  EXPECT_EQ(shell::resolve_asset(p("home/Videos/night.mp4"), {}).error(), shell::kAssetOutsideText);
}

TEST_F(AssetScope, SizeAndMediaType) {
  auto v = shell::resolve_asset(p("home/Videos/night.mp4"), roots_);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->size, 10u);
  EXPECT_EQ(v->media_type, "video/mp4");
  EXPECT_EQ(shell::asset_media_type("/a/b.WebM"), "video/webm");
  EXPECT_EQ(shell::asset_media_type("/a/b.jpeg"), "image/jpeg");
  // A name that is only a dot and letters has no extension, and below, a dot in a folder's name
  // does not count as the file's.
  EXPECT_EQ(shell::asset_media_type("/a/.mp4"), "");
  EXPECT_EQ(shell::asset_media_type("/a.mp4/b"), "");
}

TEST(ByteRange, HeaderTable) {
  using K = shell::ByteRange::Kind;
  struct Row {
    const char* header;
    std::uint64_t size;
    K kind;
    // Both ends are inclusive, so the whole of 100 bytes is 0 to 99.
    std::uint64_t first, last;
  };
  // A suffix counts back from the end: -10 of 100 gives 90 to 99, and -500 is cut to the whole
  // length but stays Partial. A start at or past the size is Unsatisfiable, as is any range of an
  // empty file. A number too large for 64 bits is treated as malformed, not as past the end.
  const Row rows[] = {
      {"", 100, K::Whole, 0, 99},
      {"bytes=0-", 100, K::Partial, 0, 99},
      {"bytes=10-19", 100, K::Partial, 10, 19},
      {"bytes=90-500", 100, K::Partial, 90, 99},  // clamped to the end
      {"bytes=-10", 100, K::Partial, 90, 99},
      {"bytes=-500", 100, K::Partial, 0, 99},
      {"bytes=100-", 100, K::Unsatisfiable, 0, 0},
      {"bytes=-0", 100, K::Unsatisfiable, 0, 0},
      {"bytes=0-", 0, K::Unsatisfiable, 0, 0},
      {"bytes=20-10", 100, K::Whole, 0, 99},  // malformed: ignored
      {"bytes=0-1,5-6", 100, K::Whole, 0, 99},  // several ranges: the whole file
      {"items=0-1", 100, K::Whole, 0, 99},
      {"bytes=x-1", 100, K::Whole, 0, 99},
      {"bytes=99999999999999999999-", 100, K::Whole, 0, 99},
  };
  for (const auto& r : rows) {
    auto got = shell::parse_byte_range(r.header, r.size);
    EXPECT_EQ(got.kind, r.kind) << r.header;
    // An unsatisfiable range has no bytes to name, so its ends are left unchecked.
    if (r.kind != K::Unsatisfiable) {
      EXPECT_EQ(got.first, r.first) << r.header;
      EXPECT_EQ(got.last, r.last) << r.header;
    }
  }
  EXPECT_EQ(shell::content_range(shell::parse_byte_range("bytes=10-19", 100), 100), "bytes 10-19/100");
  // Without a usable range the text still gives the size, with a star in place of the ends.
  EXPECT_EQ(shell::content_range(shell::parse_byte_range("bytes=200-", 100), 100), "bytes */100");
}

}  // namespace
