// list_user_dir, the folder listing of the page's own file chooser: roots, entries with sizes,
// the parent link, and refusals outside the user folders.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "lib/guards.hpp"
#include "user_home.hpp"

namespace files_test {
namespace {

// Lays out real files, folders and links under the fixture's home and its outside folder, sends
// list_user_dir requests through the dispatcher helpers and compares the JSON answers or the error
// texts. names_of reduces a listing to ordered "kind:name" strings, so one comparison covers
// selection, kind and order. The later tests go past plain listings: a listing longer than the
// limit, names that are not text, a folder exchanged for a link while it is being listed, and
// paths with a NUL byte, the last also sent to other commands and guards.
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
  // DesktopOld begins with the name of a user folder, so a guard that compared bare string
  // prefixes would let it in.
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
  // Entry 4 is b.jpg, after three folders and a.webp; it was written with 1234 bytes.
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
  // A null kind stands for a request without the argument, which must list the same as "images".
  // Under "any" the files are in one order by name with their kinds mixed, not grouped by kind.
  // a.MP4 and f.TXT show that the extension's case does not matter.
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
  // "any" widens the choice of files, not of folders.
  EXPECT_TRUE(error_of("list_user_dir", json{{"path", outside().string()}, {"kind", "any"}}).starts_with("Le dossier doit être sous "));
}

TEST_F(Browse, ARootHasNoParentAndLinksLeavingTheUserFoldersAreLeftOut) {
  touch(outside("secret.png"));
  fs::create_symlink(outside("secret.png"), home("Pictures/link.png"));
  fs::create_directory_symlink(outside(), home("Pictures/out"));
  fs::create_directory_symlink(home("Documents"), home("Pictures/docs"));
  // Pictures is itself a root, so the parent is null although the folder above it exists. Of the
  // three links only docs stays, under its own name, because its target is a user folder.
  const json r = reply_of("list_user_dir", json{{"path", home("Pictures").string()}});
  EXPECT_TRUE(r.at("parent").is_null());
  EXPECT_EQ(names_of(r), std::vector<std::string>{"dir:docs"});
}

TEST_F(Browse, FoldersOutsideTheUserFoldersAreRefused) {
  // The home folder itself is refused too: what is allowed are the user folders within it.
  for (const fs::path& p : {outside(), home("DesktopOld"), home(), fs::path("/etc")})
    EXPECT_TRUE(error_of("list_user_dir", json{{"path", p.string()}}).starts_with("Le dossier doit être sous ")) << p;
  EXPECT_EQ(error_of("list_user_dir", json{{"path", touch(home("Pictures/a.png")).string()}}), "un dossier est attendu");
  EXPECT_TRUE(error_of("list_user_dir", json{{"path", 5}}).starts_with("invalid args "));
}

// Many images: the listing keeps the first of the sorted order, not of the directory's, and
// says how many it left out.
TEST_F(Browse, ALongListingIsSortedThenCutAndCountsWhatItLeftOut) {
  const fs::path d = home("Pictures/many");
  fs::create_directories(d);
  // Made in an order unlike the names', so the directory's own order is not the sorted one.
  for (int i = 2049; i >= 0; --i) {
    char name[32];
    // 7919 and 2050 have no common factor, so the product modulo 2050 gives each number from 0 to
    // 2049 once; the first file made is img0281.png. The four-digit padding makes the order of the
    // names that of the numbers.
    std::snprintf(name, sizeof name, "img%04d.png", (i * 7919) % 2050);
    touch(d / name);
  }
  fs::create_directories(d / "zz-folder");
  const json r = reply_of("list_user_dir", json{{"path", d.string()}});
  // Of 2051 entries 2000 are kept: the folder and img0000 to img1998. The images img1999 to
  // img2049 make the 51 omitted.
  ASSERT_EQ(r.at("entries").size(), 2000u);
  EXPECT_EQ(r.at("entries").at(0).at("name"), "zz-folder");
  EXPECT_EQ(r.at("entries").at(1).at("name"), "img0000.png");
  EXPECT_EQ(r.at("entries").at(1999).at("name"), "img1998.png");
  EXPECT_EQ(r.at("truncated"), true);
  EXPECT_EQ(r.at("omitted"), 51);
}

// Names that are not valid UTF-8 cannot be listed (the page could not give them back), but
// they are counted among the omitted; other kinds and hidden names are not.
TEST_F(Browse, NamesWithoutATextFormAreCountedAsOmitted) {
  const fs::path d = home("Pictures/latin1");
  touch(d / "ok.png");
  // A hex escape takes as many hex digits as follow it, so the byte after \xe9 must not be one;
  // the dot ends it here.
  touch(d / "caf\xe9.png");
  touch(d / "\xff\xfe.jpg");
  touch(d / "notes\xe9.txt");
  touch(d / ".\xe9.png");
  fs::create_directories(d / "dossier\xe9");
  const json r = reply_of("list_user_dir", json{{"path", d.string()}});
  EXPECT_EQ(names_of(r), (std::vector<std::string>{"image:ok.png"}));
  // The three are the two images and the folder. Nothing was cut for length, so truncated stays
  // false.
  EXPECT_EQ(r.at("omitted"), 3);
  EXPECT_EQ(r.at("truncated"), false);
}

// A listed folder swapped with a link to an outside folder, in a loop: no listing shows the
// outside folder's names. Bounded in count and time.
TEST_F(Browse, AFolderSwappedForALinkNeverListsOutside) {
  const fs::path docs = home("Documents");
  fs::create_directories(docs / "sub");
  fs::create_directories(outside("target"));
  touch(docs / "sub/inside.png");
  touch(outside("target/outside.png"));
  fs::create_directory_symlink(outside("target"), docs / "swap");
  std::atomic<bool> stop{false};
  // RENAME_EXCHANGE swaps the two names in one step, so sub is at each moment either the real
  // folder or the link, and is not missing in between.
  std::thread swapper([&] {
    while (!stop)
      ::syscall(SYS_renameat2, AT_FDCWD, (docs / "sub").c_str(), AT_FDCWD, (docs / "swap").c_str(), RENAME_EXCHANGE);
  });
  int outside_lists = 0, inside_lists = 0, calls = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (; calls < 3000 && std::chrono::steady_clock::now() < until; ++calls) {
    auto out = call("list_user_dir", json{{"path", (docs / "sub").string()}});
    // A refusal is a fair answer while the link is in place; only listings that succeed are
    // examined.
    if (!out.ok) continue;
    const std::string text = out.reply.value.dump();
    // The two searches cannot be confused, as "outside.png" does not contain "inside.png".
    if (text.find("outside.png") != std::string::npos) ++outside_lists;
    if (text.find("inside.png") != std::string::npos) ++inside_lists;
  }
  // The thread must be stopped and joined before the function ends, since destroying a joinable
  // std::thread terminates the program.
  stop = true;
  swapper.join();
  // Zero outside listings prove little without enough calls and at least one listing of the real
  // folder.
  EXPECT_GT(calls, 50);
  EXPECT_GT(inside_lists, 0);
  EXPECT_EQ(outside_lists, 0) << "listings with an outside folder's names among " << calls;
}

// A NUL byte in a path argument would cut the path where the system reads it: every guard
// refuses it with its own text.
TEST_F(Browse, PathsWithANulByteAreRefusedByTheirGuard) {
  touch(home("Pictures/a.png"), "x");
  // Built by length, because a "\0" literal added to a string would be taken as an empty C string.
  const std::string nul(1, '\0');
  struct Case {
    const char* command;
    json args;
    std::string error;
  };
  // Cut at the NUL, these paths would name something acceptable: the first becomes the Pictures
  // folder, the third the existing a.png.
  const Case cases[] = {
      {"list_user_dir", json{{"path", home("Pictures").string() + "/" + nul + "/etc"}}, lib::kFolderOutsideText},
      {"list_user_dir", json{{"path", home("Pictures").string() + nul}}, lib::kFolderOutsideText},
      {"sha256_file", json{{"path", home("Pictures/a.png").string() + nul + ".txt"}}, lib::kFileOutsideText},
      {"save_report_file", json{{"dir", home("Pictures").string() + nul + "x"}, {"name", "r.html"}, {"contents", "x"}},
       lib::kFolderOutsideText},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.command, c.args), c.error) << c.command << " " << c.args.dump();
  EXPECT_FALSE(lib::check_image_path(home("Pictures/a.png").string() + nul + ".png"));
  EXPECT_EQ(lib::check_image_path(home("Pictures/a.png").string() + nul + ".png").error(), lib::kImageOutsideText);
  // The guard answers for the NUL itself: no a.mp4 was made here, yet the text is not that of a
  // missing file.
  EXPECT_EQ(lib::check_video_path(home("Videos/a.mp4").string() + nul + ".mp4").error(),
            "chemin hors des dossiers utilisateur autorisés");
}

}  // namespace
}  // namespace files_test
