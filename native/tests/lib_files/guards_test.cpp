// The four user-folder guards and the user folders they share: refusal texts in the order the
// guards test them, canonical answers, links deciding by their target, environment rules.
#include "lib/guards.hpp"

#include "user_home.hpp"

namespace files_test {
namespace {

enum class Guard { Image, Folder, File, Video };

// The switch has no default, so a compiler can warn when a new enumerator lacks a case. The return
// after it is reached only by a value outside the enumerators, and its text matches no expected
// refusal.
hc::Expected<fs::path> run_guard(Guard g, const std::string& p) {
  switch (g) {
    case Guard::Image: return lib::check_image_path(p);
    case Guard::Folder: return lib::check_folder_path(p);
    case Guard::File: return lib::check_file_path(p);
    case Guard::Video: return lib::check_video_path(p);
  }
  return hc::fail("?");
}

// The system's text for a path that does not exist. Each guard puts its own prefix before it, so
// the cases join the two, as in "chemin : " plus this text.
constexpr const char* kNoEntry = "No such file or directory";

class Guards : public UserHome {
 protected:
  void SetUp() override {
    UserHome::SetUp();
    touch(home("Pictures/M31.FITS"));
    touch(home("Desktop/sky"));
    touch(home("Desktop/.png"));
    touch(home("Desktop/sky."));
    touch(home("Desktop/sky.gif"));
    // A folder with an image's name: the image guard lets it pass because it does not test the
    // kind of entry, while the file guard refuses it.
    fs::create_directories(home("Desktop/x.png"));
    // Begins with the letters of Desktop, so a guard that compared paths as text prefixes instead
    // of by whole components would let it in.
    touch(home("DesktopOld/a.png"));
    touch(home("Documents/a.png"));
    touch(home("Documents/notes.txt"));
    touch(outside("a.png"));
    // The links run both ways. This one sits in a user folder but leads out, so it is refused; the
    // next sits outside but leads in, so it passes and the answer is the target's path, not the
    // link's.
    fs::create_symlink(outside("a.png"), home("Documents/link_out.png"));
    fs::create_symlink(home("Documents/a.png"), outside("link_in.png"));
    // A link in the middle of a path: Documents/outdir/a.png names a file under Documents but
    // resolves to the one outside.
    fs::create_symlink(outside(), home("Documents/outdir"));
    touch(home("OneDrive/a.png"));
    // This folder exists and is still refused, whereas OneDrive/Pictures is accepted: neither
    // OneDrive itself nor its Documents is among the candidates.
    touch(home("OneDrive/Documents/a.png"));
    touch(home("OneDrive/Pictures/a.png"));
    // Images is a user folder only through the XDG settings, so its cases fail once
    // XDG_CONFIG_HOME points to settings that do not name it.
    touch(home("Images/a.jpg"));
    touch(home("Videos/clip.MKV"));
    touch(home("Videos/clip"));
    touch(home("Videos/clip.wmv"));
    fs::create_directories(home("Videos/folder.mp4"));
    touch(outside("clip.mp4"));
  }
};

TEST_F(Guards, AnswersInTheOrderOfTheirTests) {
  struct Case {
    Guard guard;
    std::string path;  // relative to the test root
    std::string error;  // empty: passes, answering `canonical`
    // The default lets a refusal case stop after its error text.
    std::string canonical = "";
  };
  const std::string inside = "Images must be selected from Desktop, Documents, Downloads, Pictures or Videos";
  const std::string formats = "Formats acceptés : PNG, JPG, TIFF, BMP, WEBP, FITS";
  const std::string folder_out = "Le dossier doit être sous Desktop, Documents, Downloads, Images ou Vidéos";
  const std::string file_out = "Le fichier doit être sous Desktop, Documents, Downloads, Images ou Vidéos";
  // Paths with two faults fix the order of the tests. Desktop/missing.gif is both absent and of a
  // refused format, and answers with the format, so the extension is tested before the disk is
  // touched; missing.png gets past that test and answers with the access error. gone.wmv and
  // gone.mov show the same for videos. "sky." has an extension, though an empty one, so it gets
  // the format refusal and not the missing-extension one.
  const Case cases[] = {
      {Guard::Image, "home/Pictures/M31.FITS", "", "home/Pictures/M31.FITS"},
      {Guard::Image, "home/Desktop/sky", "Image path must have an extension"},
      {Guard::Image, "home/Desktop/.png", "Image path must have an extension"},
      {Guard::Image, "home/Desktop/sky.", formats},
      {Guard::Image, "home/Desktop/sky.gif", formats},
      {Guard::Image, "home/Desktop/missing.gif", formats},
      {Guard::Image, "home/Desktop/missing.png", std::string("Cannot access image path: ") + kNoEntry},
      {Guard::Image, "home/Desktop/x.png", "", "home/Desktop/x.png"},
      {Guard::Image, "home/DesktopOld/a.png", inside},
      {Guard::Image, "home/Documents/link_out.png", inside},
      {Guard::Image, "outside/link_in.png", "", "home/Documents/a.png"},
      {Guard::Image, "home/Documents/outdir/a.png", inside},
      {Guard::Image, "home/Documents/../Documents/./a.png", "", "home/Documents/a.png"},
      {Guard::Image, "home/Documents/../DesktopOld/a.png", inside},
      {Guard::Image, "home/OneDrive/a.png", inside},
      {Guard::Image, "home/OneDrive/Documents/a.png", inside},
      {Guard::Image, "home/OneDrive/Pictures/a.png", "", "home/OneDrive/Pictures/a.png"},
      {Guard::Image, "home/Images/a.jpg", "", "home/Images/a.jpg"},
      {Guard::Image, "outside/a.png", inside},

      {Guard::Folder, "home/Desktop/missing", std::string("Cannot access path: ") + kNoEntry},
      {Guard::Folder, "home/Documents/a.png", "un dossier est attendu"},
      {Guard::Folder, "home/DesktopOld", folder_out},
      {Guard::Folder, "home", folder_out},
      {Guard::Folder, "home/OneDrive", folder_out},
      {Guard::Folder, "home/Documents/outdir", folder_out},
      {Guard::Folder, "home/Desktop", "", "home/Desktop"},
      {Guard::Folder, "home/Desktop/", "", "home/Desktop"},
      {Guard::Folder, "home/Images", "", "home/Images"},

      {Guard::File, "home/Desktop/missing", std::string("Cannot access path: ") + kNoEntry},
      {Guard::File, "home/Desktop/x.png", "un fichier est attendu"},
      {Guard::File, "outside/a.png", file_out},
      {Guard::File, "home/Documents/link_out.png", file_out},
      {Guard::File, "home/Documents/notes.txt", "", "home/Documents/notes.txt"},
      {Guard::File, "outside/link_in.png", "", "home/Documents/a.png"},

      {Guard::Video, "home/Videos/clip", "extension manquante"},
      {Guard::Video, "home/Videos/clip.wmv", "format vidéo non reconnu"},
      {Guard::Video, "home/Videos/gone.wmv", "format vidéo non reconnu"},
      {Guard::Video, "home/Videos/gone.mov", std::string("chemin : ") + kNoEntry},
      {Guard::Video, "outside/clip.mp4", "chemin hors des dossiers utilisateur autorisés"},
      {Guard::Video, "home/Videos/clip.MKV", "", "home/Videos/clip.MKV"},
      {Guard::Video, "home/Videos/folder.mp4", "", "home/Videos/folder.mp4"},
  };
  for (const auto& c : cases) {
    const auto r = run_guard(c.guard, (root_ / c.path).string());
    if (c.error.empty()) {
      // ASSERT, not EXPECT, because the next line dereferences the result. It leaves the whole
      // test, so the cases after a failing one do not run. The streamed r.error() is evaluated
      // only on failure, when there is an error to read.
      ASSERT_TRUE(r.ok()) << c.path << ": " << r.error();
      // The answer is a canonical path, so this equality also needs root_ to be free of links.
      EXPECT_EQ(*r, root_ / c.canonical) << c.path;
    } else {
      ASSERT_FALSE(r.ok()) << c.path << " passed";
      EXPECT_EQ(r.error(), c.error) << c.path;
    }
  }
}

// Vector equality makes the order part of the check. The removed Downloads drops out without an
// error, and Documents, now a link, keeps its place but appears as its target, even though that
// lies outside the home folder. Images comes last, from the XDG settings.
TEST_F(Guards, UserFoldersAreTheCanonicalCandidatesInOrderThenTheXdgOnes) {
  fs::remove(home("Downloads"));
  fs::rename(home("Documents"), outside("docs"));
  fs::create_directory_symlink(outside("docs"), home("Documents"));
  const std::vector<fs::path> expected = {
      home("Desktop"),          outside("docs"),           home("Pictures"),       home("Videos"),
      home("OneDrive/Desktop"), home("OneDrive/Pictures"), home("OneDrive/Videos"), home("Images"),
  };
  EXPECT_EQ(lib::allowed_user_roots(), expected);
}

// USERPROFILE has to be unset here too, since it would supply a home folder by itself. The probed
// paths all exist, so the refusals come from their location and not from failed access.
TEST_F(Guards, WithoutAHomeFolderEveryPathIsOutside) {
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_TRUE(lib::allowed_user_roots().empty());
  EXPECT_EQ(lib::check_folder_path(home("Desktop").string()).error(),
            "Le dossier doit être sous Desktop, Documents, Downloads, Images ou Vidéos");
  EXPECT_EQ(lib::check_image_path(home("Documents/a.png").string()).error(),
            "Images must be selected from Desktop, Documents, Downloads, Pictures or Videos");
  EXPECT_EQ(lib::check_video_path(home("Videos/clip.MKV").string()).error(),
            "chemin hors des dossiers utilisateur autorisés");
  ScopedEnv empty_home("HOME", "");  // would make the folders relative to the working directory
  EXPECT_TRUE(lib::allowed_user_roots().empty());
}

// USERPROFILE replaces HOME and is not added to it: while it is set, a file in the HOME folder's
// own Documents is refused.
TEST_F(Guards, UserProfileComesBeforeHome) {
  fs::create_directories(outside("profile/Documents"));
  touch(outside("profile/Documents/b.png"));
  ScopedEnv profile("USERPROFILE", outside("profile").string());
  EXPECT_TRUE(lib::check_image_path(outside("profile/Documents/b.png").string()).ok());
  EXPECT_FALSE(lib::check_image_path(home("Documents/a.png").string()).ok());
  ScopedEnv bad_profile("USERPROFILE", "/tmp/\xff");  // not valid UTF-8: HOME is used
  EXPECT_TRUE(lib::check_image_path(home("Documents/a.png").string()).ok());
}

TEST_F(Guards, XdgEntriesNeverOpenTheHomeFolderItself) {
  touch(home("loose.png"));
  fs::create_directories(outside("cfg"));
  // Were "$HOME", "$HOME/" or "/" accepted, loose.png would lie under a user folder and pass. The
  // desktop entry names an existing absolute folder, so only its place outside the home folder can
  // rule it out.
  write_file(outside("cfg/user-dirs.dirs"),
             "XDG_DOCUMENTS_DIR=\"$HOME\"\nXDG_DOWNLOAD_DIR=\"$HOME/\"\nXDG_VIDEOS_DIR=\"/\"\n"
             "XDG_PICTURES_DIR=relative\nXDG_DESKTOP_DIR=\"" + outside().string() + "\"\n");
  ScopedEnv xdg("XDG_CONFIG_HOME", outside("cfg").string());
  EXPECT_EQ(lib::check_image_path(home("loose.png").string()).error(),
            "Images must be selected from Desktop, Documents, Downloads, Pictures or Videos");
  // An absolute entry outside the home folder is no user folder.
  touch(outside("a.png"));
  EXPECT_FALSE(lib::check_image_path(outside("a.png").string()).ok());
  // The fixture's own settings named Images; its refusal shows that the settings file written
  // above has taken their place.
  EXPECT_FALSE(lib::check_image_path(home("Images/a.jpg").string()).ok());
}

// The XDG settings may rename the user folders within the home folder, never lead out of it:
// each entry that points outside (a system folder, a folder beside home, a link out) is left out.
TEST_F(Guards, XdgEntriesStayInsideTheHomeFolder) {
  // The one entry that must be accepted. Without it, a reader that ignored the settings file would
  // satisfy all the refusals.
  fs::create_directories(home("Bureau"));
  touch(home("Bureau/in.png"));
  fs::create_directories(outside("elsewhere"));
  touch(outside("elsewhere/out.png"));
  // Its own path is inside the home folder, so it is caught only if the link is resolved before
  // the comparison.
  fs::create_directory_symlink(outside("elsewhere"), home("LinkOut"));
  fs::create_directories(outside("cfg"));
  struct Case {
    const char* entry;
    std::string probe;  // an existing folder the entry would open
    bool allowed;
  } cases[] = {
      {"XDG_DESKTOP_DIR=\"/etc\"", "/etc", false},
      {"XDG_DESKTOP_DIR=\"$HOME/Bureau\"", home("Bureau").string(), true},
      {"XDG_PICTURES_DIR=\"$HOME/LinkOut\"", outside("elsewhere").string(), false},
      {"XDG_VIDEOS_DIR=\"$HOME/../elsewhere\"", outside("elsewhere").string(), false},
  };
  ScopedEnv xdg("XDG_CONFIG_HOME", outside("cfg").string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    // The file changes between cases while the environment stays the same, so the roots must be
    // read again on each call; a cached list would fail the Bureau case.
    write_file(outside("cfg/user-dirs.dirs"), std::string(c.entry) + "\n");
    const auto roots = lib::allowed_user_roots();
    EXPECT_EQ(lib::check_folder_path(c.probe).ok(), c.allowed);
    // The home folder is made canonical because the roots are, and the two are compared as paths.
    // This holds for the fixed candidates too, as none of them is a link out in this test.
    for (const auto& r : roots) EXPECT_TRUE(lib::lies_under_any(r, {fs::canonical(home())})) << r;
  }
}

TEST(PathExtension, FollowsTheLastComponent) {
  struct Case {
    const char* path;
    // nullopt means no extension, while an empty string means a name ending in a dot; the guards
    // answer the two with different refusals.
    std::optional<std::string> ext;
  };
  // A dot that opens the name does not start an extension, so ".png" has none, but in "..png" the
  // last dot follows another character and gives "png". Dots in parent folders do not count, a
  // trailing "/" or "/." is ignored, letter case is kept, and an extension that is not valid UTF-8
  // counts as none.
  const Case cases[] = {
      {"a.png", "png"},       {"/d/M31.FITS", "FITS"}, {".png", std::nullopt}, {"/d/.png", std::nullopt},
      {"sky", std::nullopt},  {"sky.", ""},            {"..", std::nullopt},   {"/d/..", std::nullopt},
      {"..png", "png"},       {"a.b.c", "c"},          {"d.x/file", std::nullopt},
      {"d/x.png/", "png"},    {"d/x.png/.", "png"},    {"/", std::nullopt},    {"", std::nullopt},
      {"a.\xff", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(lib::path_extension(c.path), c.ext) << c.path;
}

TEST(ExtensionSets, CompareAfterAsciiLowerCasing) {
  // Only A to Z change; the bytes of É pass through untouched.
  EXPECT_EQ(lib::ascii_lower("FiTS-É"), "fits-É");
  for (const char* e : {"png", "jpg", "jpeg", "tif", "tiff", "bmp", "webp", "fit", "fts", "fits"})
    EXPECT_TRUE(lib::is_image_extension(e)) << e;
  // The listing set is narrower: webp, accepted just above as an image, is not in it.
  EXPECT_FALSE(lib::is_image_listing_extension("webp"));
  EXPECT_FALSE(lib::is_image_extension("gif"));
  for (const char* e : {"mp4", "mov", "mkv", "avi", "m4v", "webm"}) EXPECT_TRUE(lib::is_video_extension(e)) << e;
  EXPECT_FALSE(lib::is_video_extension("wmv"));
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidPart) {
  // The literal is split because a hex escape takes every hex digit that follows, so "\xffb" would
  // be read as one escape. The expected bytes EF BF BD are U+FFFD in UTF-8.
  EXPECT_EQ(lib::utf8_lossy("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(lib::utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");          // truncated sequence: one mark
  // After ED only 80 to 9F may follow, so A0 ends the sequence at once: ED gets one mark, then A0
  // and 80, stray continuation bytes, get one each.
  EXPECT_EQ(lib::utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(lib::utf8_lossy("Vidéos"), "Vidéos");
  EXPECT_FALSE(lib::is_valid_utf8("\xC0\xAF"));  // overlong "/"
}

}  // namespace
}  // namespace files_test
