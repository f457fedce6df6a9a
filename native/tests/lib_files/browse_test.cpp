// list_user_dir, the folder listing of the page's own file chooser: roots, entries with sizes,
// the parent link, and refusals outside the user folders.
#include "user_home.hpp"

namespace files_test {
namespace {

class Browse : public UserHome {};

std::vector<std::string> names_of(const json& listing) {
  std::vector<std::string> out;
  for (const auto& e : listing.at("entries")) out.push_back(e.at("kind").get<std::string>() + ":" + e.at("name").get<std::string>());
  return out;
}

TEST_F(Browse, WithoutAPathItAnswersTheUserFoldersAsRoots) {
  const json r = reply_of("list_user_dir", json::object());
  EXPECT_TRUE(r.at("path").is_null());
  std::vector<std::string> roots;
  for (const auto& e : r.at("roots")) roots.push_back(e.at("path").get<std::string>());
  EXPECT_NE(std::find(roots.begin(), roots.end(), home("Pictures").string()), roots.end());
  EXPECT_NE(std::find(roots.begin(), roots.end(), home("Videos").string()), roots.end());
  EXPECT_EQ(std::find(roots.begin(), roots.end(), home("DesktopOld").string()), roots.end());
  EXPECT_EQ(r.at("roots").at(0).at("name"), "Desktop");
  EXPECT_EQ(r.at("home"), home().string());
}

TEST_F(Browse, FoldersFirstThenImagesWithSizesHiddenAndOtherFilesLeftOut) {
  const fs::path d = home("Pictures/night");
  touch(d / "b.jpg", std::string(1234, 'x'));
  touch(d / "a.webp", "12");
  touch(d / "notes.txt");
  touch(d / ".hidden.png");
  touch(d / "deep/x.png");
  fs::create_directories(d / "Alpha");
  fs::create_directories(d / "x.tif");  // a folder, whatever its name
  const json r = reply_of("list_user_dir", json{{"path", d.string()}});
  EXPECT_EQ(names_of(r), (std::vector<std::string>{"dir:Alpha", "dir:deep", "dir:x.tif", "image:a.webp", "image:b.jpg"}));
  EXPECT_EQ(r.at("entries").at(4).at("size"), 1234);
  EXPECT_EQ(r.at("entries").at(4).at("path"), (d / "b.jpg").string());
  EXPECT_EQ(r.at("parent"), home("Pictures").string());
  EXPECT_EQ(r.at("truncated"), false);
}

TEST_F(Browse, EachKindListsItsOwnFilesAndKeepsTheGuards) {
  const fs::path d = home("Videos/night");
  for (const char* f : {"a.MP4", "b.webm", "c.mov", "d.mkv", "e.tle", "f.TXT", "g.png", "h.fits", "i.csv", "noext", ".hidden.mp4"})
    touch(d / f);
  fs::create_directories(d / "sub");
  touch(outside("far.mp4"));
  fs::create_symlink(outside("far.mp4"), d / "link.mp4");
  const struct {
    json kind;
    std::vector<std::string> names;
  } rows[] = {
      {nullptr, {"dir:sub", "image:g.png", "image:h.fits"}},
      {"images", {"dir:sub", "image:g.png", "image:h.fits"}},
      {"videos", {"dir:sub", "video:a.MP4", "video:b.webm", "video:c.mov", "video:d.mkv"}},
      {"elements", {"dir:sub", "file:e.tle", "file:f.TXT"}},
      {"any", {"dir:sub", "video:a.MP4", "video:b.webm", "video:c.mov", "video:d.mkv", "file:e.tle", "file:f.TXT",
               "image:g.png", "image:h.fits", "file:i.csv", "file:noext"}},
  };
  for (const auto& row : rows) {
    json args{{"path", d.string()}};
    if (!row.kind.is_null()) args["kind"] = row.kind;
    EXPECT_EQ(names_of(reply_of("list_user_dir", args)), row.names) << row.kind;
  }
  EXPECT_EQ(error_of("list_user_dir", json{{"path", d.string()}, {"kind", "programs"}}), "type de fichier inconnu : programs");
  EXPECT_TRUE(error_of("list_user_dir", json{{"path", outside().string()}, {"kind", "any"}}).starts_with("Le dossier doit être sous "));
}

TEST_F(Browse, ARootHasNoParentAndLinksLeavingTheUserFoldersAreLeftOut) {
  touch(outside("secret.png"));
  fs::create_symlink(outside("secret.png"), home("Pictures/link.png"));
  fs::create_directory_symlink(outside(), home("Pictures/out"));
  fs::create_directory_symlink(home("Documents"), home("Pictures/docs"));
  const json r = reply_of("list_user_dir", json{{"path", home("Pictures").string()}});
  EXPECT_TRUE(r.at("parent").is_null());
  EXPECT_EQ(names_of(r), std::vector<std::string>{"dir:docs"});
}

TEST_F(Browse, FoldersOutsideTheUserFoldersAreRefused) {
  for (const fs::path& p : {outside(), home("DesktopOld"), home(), fs::path("/etc")})
    EXPECT_TRUE(error_of("list_user_dir", json{{"path", p.string()}}).starts_with("Le dossier doit être sous ")) << p;
  EXPECT_EQ(error_of("list_user_dir", json{{"path", touch(home("Pictures/a.png")).string()}}), "un dossier est attendu");
  EXPECT_TRUE(error_of("list_user_dir", json{{"path", 5}}).starts_with("invalid args "));
}

}  // namespace
}  // namespace files_test
