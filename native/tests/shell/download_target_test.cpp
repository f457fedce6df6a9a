// Downloads of the desktop window: the plain name kept from the page's suggestion, numbering
// instead of replacing, and which links count as the page's own downloads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/download_target.hpp"

namespace {

namespace fs = std::filesystem;

// Checks how a name suggested by the page becomes a path in the download folder, and which links
// may start a download. plain_download_name reduces the suggestion to a bare file name;
// download_target applies the same reduction, creates the folder if needed and picks the first
// free number. It returns a path without creating the file, so callers with several downloads
// under way must pass the paths already given out. is_page_download_uri decides from the link's
// scheme and origin alone.
TEST(DownloadTarget, PlainNames) {
  struct Case {
    const char* suggested;
    const char* plain;
  };
  const Case cases[] = {
      {"halvorn-cosmos-1765856000000.png", "halvorn-cosmos-1765856000000.png"},
      {"../../.bashrc", "bashrc"},
      {"/etc/passwd", "passwd"},
      {"C:\\Users\\x\\rapport.html", "rapport.html"},
      {"  ciel\n\t.png  ", "ciel.png"},
      {"...", "telechargement"},
      {"", "telechargement"},
      {"dossier/", "telechargement"},
      {"nuit é.png", "nuit é.png"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::plain_download_name(c.suggested), c.plain) << c.suggested;
}

TEST(DownloadTarget, LongNamesKeepTheirExtensionAndWholeCharacters) {
  std::string stem;
  for (int i = 0; i < 150; ++i) stem += "é";  // 300 bytes
  const std::string plain = platform::plain_download_name(stem + ".png");
  // At most 196 bytes remain for the stem beside the 4 of ".png", so it has to be cut.
  EXPECT_LE(plain.size(), 200u);
  EXPECT_EQ(plain.substr(plain.size() - 4), ".png");
  // Each é takes 2 bytes and the extension 4, so an odd total can only come from half a character.
  EXPECT_EQ(plain.size() % 2, 0u) << "a 2-byte character was cut";
}

// Gives each test an empty temporary folder. Downloads itself is not created here, so that the
// first call can be seen to make it.
class DownloadDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/hc-downloads-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
  }
  void TearDown() override { fs::remove_all(base_); }
  // Needs Downloads to exist: the stream reports no error when it cannot open the file.
  void touch(const std::string& name) { std::ofstream(base_ / "Downloads" / name) << "x"; }
  fs::path base_;
};

TEST_F(DownloadDir, NumbersInsteadOfReplacing) {
  const fs::path dir = base_ / "Downloads";
  auto first = platform::download_target(dir, "shot.png");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, dir / "shot.png");
  EXPECT_TRUE(fs::is_directory(dir)) << "the folder is created when missing";
  touch("shot.png");
  EXPECT_EQ(*platform::download_target(dir, "shot.png"), dir / "shot (1).png");
  touch("shot (1).png");
  // A dangling link is a name taken too.
  fs::create_symlink(base_ / "nowhere", dir / "shot (2).png");
  // A test for existence that follows links would call shot (2).png free, although the name is in
  // use.
  EXPECT_EQ(*platform::download_target(dir, "shot.png"), dir / "shot (3).png");
  touch("archive");
  // With no extension the number goes at the very end.
  EXPECT_EQ(*platform::download_target(dir, "archive"), dir / "archive (1)");
  EXPECT_EQ(*platform::download_target(dir, "../archive"), dir / "archive (1)");
}

TEST_F(DownloadDir, NamesOfRunningDownloadsAreTakenToo) {
  const fs::path dir = base_ / "Downloads";
  // Two downloads of one name started before the first one's file exists.
  std::set<fs::path> running;
  running.insert(*platform::download_target(dir, "meme-nom.txt", running));
  // Nothing is on disk yet, so only the set can tell this call that the plain name is taken.
  running.insert(*platform::download_target(dir, "meme-nom.txt", running));
  EXPECT_EQ(running, (std::set<fs::path>{dir / "meme-nom.txt", dir / "meme-nom (1).txt"}));
  touch("meme-nom (2).txt");
  // Both sources count together: the plain name and (1) are in the set, (2) is on disk, so (3) is
  // the first free one.
  EXPECT_EQ(*platform::download_target(dir, "meme-nom.txt", running), dir / "meme-nom (3).txt");
}

TEST_F(DownloadDir, GivesUpAfterNineHundredNinetyNine) {
  const fs::path dir = base_ / "Downloads";
  fs::create_directories(dir);
  touch("a.txt");
  // With a.txt itself this takes 1000 names, all that are tried.
  for (int k = 1; k <= 999; ++k) touch("a (" + std::to_string(k) + ").txt");
  auto r = platform::download_target(dir, "a.txt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Téléchargements : trop de fichiers nommés a.txt");
}

TEST_F(DownloadDir, AFolderThatCannotBeMadeIsAnError) {
  // A regular file stands where the parent folder should be, so creating Downloads under it must
  // fail.
  std::ofstream(base_ / "file") << "x";
  auto r = platform::download_target(base_ / "file" / "Downloads", "a.png");
  ASSERT_FALSE(r);
  // Only the beginning is compared, since the rest of the message depends on the cause.
  EXPECT_EQ(r.error().rfind("Téléchargements : ", 0), 0u) << r.error();
}

TEST(DownloadTarget, OnlyThePagesOwnLinksDownload) {
  const char* own = "corvada://localhost";
  EXPECT_TRUE(platform::is_page_download_uri("data:image/png;base64,iVBOR", own));
  EXPECT_TRUE(platform::is_page_download_uri("blob:corvada://localhost/3f2a-11", own));
  // This origin starts with the page's own text, so the match must end at the slash after it.
  EXPECT_FALSE(platform::is_page_download_uri("blob:corvada://localhost.evil/3f2a", own));
  EXPECT_FALSE(platform::is_page_download_uri("blob:http://127.0.0.1:9/3f2a", own));
  EXPECT_FALSE(platform::is_page_download_uri("http://127.0.0.1:9/x.png", own));
  // The page's own address is a page to open, not a download; only data: links and blob: links of
  // its origin count here.
  EXPECT_FALSE(platform::is_page_download_uri("corvada://localhost/index.html", own));
  EXPECT_FALSE(platform::is_page_download_uri("file:///etc/passwd", own));
}

}  // namespace
