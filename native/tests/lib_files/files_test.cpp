// list_images_dir, sha256_file and save_report_file through the dispatcher, and the
// temporary-file writer behind save_report_file.
#include <linux/fs.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <thread>

#include "lib/guards.hpp"
#include "lib/guards.hpp"
#include "user_home.hpp"

namespace files_test {
namespace {

// Runs the listing, digest and report commands on real files under the fixture's home and checks
// the answers, the error texts and what is left on disk. listed and temporaries are the two views
// used for that: the paths a listing answers, and the writer's unfinished files in a folder.
// lib::write_file_atomic is also called directly where a failing write has to be provoked.
// SwapRace then repeats the digest and report commands while another thread exchanges their folder
// for a link, once with openat2 allowed and once without.
class Files : public UserHome {};

std::vector<std::string> listed(const fs::path& dir) {
  return reply_of("list_images_dir", json{{"path", dir.string()}}).get<std::vector<std::string>>();
}

// The writer's temporary files begin with ".hc-". An empty result after a save, successful or
// failed, means that nothing was left behind.
std::vector<fs::path> temporaries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".hc-")) out.push_back(e.path());
  return out;
}

TEST_F(Files, ListingKeepsImageNamesSortedByBytes) {
  const fs::path d = home("Pictures/night");
  for (const char* f : {"b.PNG", "A.jpg", "c.webp", "notes.txt", "10.png", "2.png", "noext", ".fits", "m.FTS"})
    touch(d / f);
  fs::create_directories(d / "old");
  fs::create_directories(d / "x.tif");
  touch(d / "old/deep.png");
  touch(d / "bad\xff.png");  // not valid UTF-8: left out
  // Only regular files are listed (a link by its target): a batch must never open a pipe.
  ASSERT_EQ(::mkfifo((d / "pipe.png").c_str(), 0600), 0);
  fs::create_symlink(d / "A.jpg", d / "link.jpg");
  // The link leads to a pipe, so it is left out like the pipe itself, whereas link.jpg leads to a
  // regular file and is listed under the link's name.
  fs::create_symlink(d / "pipe.png", d / "pipelink.png");
  // Byte order, not number or alphabet order: "10" comes before "2", and the capital A before the
  // small b. The extension is matched in either case, and ".fits" is a hidden name, not an image.
  const std::vector<std::string> expected = {(d / "10.png").string(), (d / "2.png").string(), (d / "A.jpg").string(),
                                             (d / "b.PNG").string(),  (d / "link.jpg").string(), (d / "m.FTS").string()};
  EXPECT_EQ(listed(d), expected);
  EXPECT_EQ(listed(home("Downloads")), std::vector<std::string>{});
}

TEST_F(Files, ListingAnswersTheCanonicalFolderWhoseEntriesPassTheImageGuard) {
  touch(home("Documents/shots/a.jpg"));
  // The link lies outside the user folders but leads into one: the folder is judged by where it
  // resolves, and the answer holds the resolved path, not the one asked for.
  fs::create_directory_symlink(home("Documents/shots"), outside("shots"));
  const auto paths = listed(outside("shots"));
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0], home("Documents/shots/a.jpg").string());
  EXPECT_TRUE(lib::check_image_path(paths[0]).ok());
}

TEST_F(Files, ListingLimitIs500) {
  const fs::path d = home("Pictures/batch");
  fs::create_directories(d);
  for (int i = 0; i < 500; ++i) write_file(d / ("f" + std::to_string(i) + ".png"), "");
  // A text file does not count towards the 500.
  write_file(d / "extra.txt", "");
  EXPECT_EQ(listed(d).size(), 500u);
  write_file(d / "f500.jpeg", "");
  // One image too many refuses the whole listing instead of cutting it, and the text gives the
  // real count.
  EXPECT_EQ(error_of("list_images_dir", json{{"path", d.string()}}), "501 images — limite 500 par lot");
}

TEST_F(Files, ListingGuardsTheFolder) {
  EXPECT_EQ(error_of("list_images_dir", json{{"path", home("DesktopOld").string()}}),
            "Le dossier doit être sous Desktop, Documents, Downloads, Images ou Vidéos");
  EXPECT_EQ(error_of("list_images_dir", json{{"path", touch(home("Desktop/a.png")).string()}}),
            "un dossier est attendu");
}

TEST_F(Files, DigestsAreLowercaseHexOfTheWholeContent) {
  struct Case {
    std::string name;
    std::string bytes;
    const char* hex;
  };
  std::string big(3000001, '\0');  // three times the read chunk, plus one byte
  // The pattern repeats every 251 bytes, which does not divide a read chunk of 1000000, so chunks
  // that were swapped, repeated or dropped would change the digest.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7) % 251);
  const Case cases[] = {
      {"empty.bin", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc.txt", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"big.mp4", big, "7f63a760999c34dc629876f040c8a4c73e01b231b04862eceb46e182de943095"},
  };
  for (const auto& c : cases) {
    const fs::path p = touch(home("Videos") / c.name, c.bytes);
    EXPECT_EQ(reply_of("sha256_file", json{{"path", p.string()}}), json(c.hex)) << c.name;
  }
}

TEST_F(Files, DigestGuardsTheFile) {
  EXPECT_EQ(error_of("sha256_file", json{{"path", home("Videos").string()}}), "un fichier est attendu");
  EXPECT_EQ(error_of("sha256_file", json{{"path", touch(outside("x.bin")).string()}}),
            "Le fichier doit être sous Desktop, Documents, Downloads, Images ou Vidéos");
  EXPECT_EQ(error_of("sha256_file", json{{"path", home("Videos/gone").string()}}),
            "Cannot access path: No such file or directory");
  // The argument is there under the wrong key, so the error is about the request's form and not
  // about a file.
  const auto o = call("sha256_file", json{{"file", "x"}});
  EXPECT_EQ(o.error, "command sha256_file missing required key path");
}

TEST_F(Files, ReportNamesAreCleanedToTheFileNameAlphabet) {
  struct Case {
    const char* name;
    const char* written;
  };
  // Characters outside the alphabet are dropped, not replaced: the slash goes and its neighbours
  // close up, and both accented letters of "été" vanish, leaving "t".
  const Case cases[] = {
      {"Revue du 12/03.html", "Revuedu1203.html"},
      {"été.html", "t.html"},
      {"a\\b:c*d?e\"f<g>h|i.csv", "abcdefghi.csv"},
      {"night_2024-03-12.v2.json", "night_2024-03-12.v2.json"},
  };
  for (const auto& c : cases) {
    const json r = reply_of("save_report_file", json{{"dir", home("Documents").string()}, {"name", c.name}, {"contents", "x"}});
    EXPECT_EQ(r, json(home("Documents").string() + "/" + c.written)) << c.name;
    EXPECT_TRUE(fs::is_regular_file(home("Documents") / c.written)) << c.name;
  }
}

TEST_F(Files, InvalidReportNamesAreRefusedBeforeTheFolderGuard) {
  // The names are judged after cleaning: "../x.html" becomes "..x.html" and " .x" becomes ".x",
  // both hidden, while "///" and "éé" become empty. The folder is one that would be refused as
  // well, so getting the name's error shows which check comes first.
  for (const char* name : {"../x.html", ".hidden", "///", "", "éé", " .x"}) {
    EXPECT_EQ(error_of("save_report_file", json{{"dir", outside().string()}, {"name", name}, {"contents", "x"}}),
              "nom de fichier invalide")
        << name;
  }
  EXPECT_TRUE(fs::is_empty(outside()));
}

TEST_F(Files, ReportReplacesAnExistingFileWhole) {
  const fs::path dir = home("Desktop");
  const json args = {{"dir", dir.string()}, {"name", "recap.html"}};
  auto first = args;
  // Longer than the second text on purpose: writing over the file in place without cutting it
  // would leave the end of this one.
  first["contents"] = "une première version bien plus longue que la seconde";
  reply_of("save_report_file", first);
  fs::permissions(dir / "recap.html", fs::perms::owner_read | fs::perms::owner_write);
  auto second = args;
  second["contents"] = "Vidéo — 2ᵉ";
  const json r = reply_of("save_report_file", second);
  EXPECT_EQ(r, json((dir / "recap.html").string()));
  EXPECT_EQ(read_file(dir / "recap.html"), "Vidéo — 2ᵉ");
  // The replacement must still be readable and writable by its owner alone.
  EXPECT_EQ(fs::status(dir / "recap.html").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(temporaries(dir).empty());
}

TEST_F(Files, AKeptReportTakesTheNextFreeNameAndLeavesTheOldOneWhole) {
  const fs::path dir = home("Documents");
  touch(dir / "nuit.html", "la revue d'hier");
  touch(dir / "nuit-2.html", "une autre");
  // A folder takes a name as much as a file does, so with nuit, nuit-2 and nuit-3 gone the next
  // free one is nuit-4. The number goes before the extension.
  fs::create_directory(dir / "nuit-3.html");
  const json args = {{"dir", dir.string()}, {"name", "nuit.html"}, {"contents", "ce matin"}, {"keep", true}};
  EXPECT_EQ(reply_of("save_report_file", args), json((dir / "nuit-4.html").string()));
  EXPECT_EQ(read_file(dir / "nuit.html"), "la revue d'hier");
  EXPECT_EQ(read_file(dir / "nuit-2.html"), "une autre");
  EXPECT_EQ(read_file(dir / "nuit-4.html"), "ce matin");
  // A free name is written as given, and a name without an extension is numbered at its end.
  EXPECT_EQ(reply_of("save_report_file", json{{"dir", dir.string()}, {"name", "recap"}, {"contents", "a"}, {"keep", true}}),
            json((dir / "recap").string()));
  EXPECT_EQ(reply_of("save_report_file", json{{"dir", dir.string()}, {"name", "recap"}, {"contents", "b"}, {"keep", true}}),
            json((dir / "recap-2").string()));
  EXPECT_EQ(read_file(dir / "recap"), "a");
  EXPECT_TRUE(temporaries(dir).empty());
}

TEST_F(Files, ReportAnswersTheCanonicalFolderPath) {
  fs::create_directory_symlink(home("Documents"), outside("docs"));
  const json r = reply_of("save_report_file", json{{"dir", outside("docs").string()}, {"name", "a.txt"}, {"contents", ""}});
  // The folder was given by a link, but the answer names the file by its real path. Empty contents
  // are valid and make an empty file.
  EXPECT_EQ(r, json(home("Documents/a.txt").string()));
  EXPECT_EQ(read_file(home("Documents/a.txt")), "");
}

TEST_F(Files, ReportFolderMustBeAUserFolder) {
  const std::string file = touch(home("Documents/a.txt")).string();
  EXPECT_EQ(error_of("save_report_file", json{{"dir", file}, {"name", "b.txt"}, {"contents", "x"}}),
            "un dossier est attendu");
  EXPECT_EQ(error_of("save_report_file", json{{"dir", outside().string()}, {"name", "b.txt"}, {"contents", "x"}}),
            "Le dossier doit être sous Desktop, Documents, Downloads, Images ou Vidéos");
  EXPECT_TRUE(fs::is_empty(outside()));
}

TEST_F(Files, ALinkAtTheReportNameIsRefusedNotFollowed) {
  const fs::path victim = touch(outside("victim.txt"), "intact");
  fs::create_symlink(victim, home("Documents/report.html"));
  const std::string e =
      error_of("save_report_file", json{{"dir", home("Documents").string()}, {"name", "report.html"}, {"contents", "x"}});
  // This is the system's text for ELOOP, the error of an open that is told not to follow links.
  EXPECT_EQ(e, "écriture : Too many levels of symbolic links");
  EXPECT_EQ(read_file(victim), "intact");
  // The link itself is still there as well, so the report did not replace it either.
  EXPECT_TRUE(fs::is_symlink(home("Documents/report.html")));
  // A dangling link is refused too: it would otherwise create a file outside the user folders.
  fs::create_symlink(outside("new.txt"), home("Documents/dangling.html"));
  EXPECT_EQ(error_of("save_report_file",
                     json{{"dir", home("Documents").string()}, {"name", "dangling.html"}, {"contents", "x"}}),
            "écriture : Too many levels of symbolic links");
  // exists follows links, but this asks about the target directly: nothing was made there.
  EXPECT_FALSE(fs::exists(outside("new.txt")));
}

TEST_F(Files, AReportNamedLikeAFolderIsAWriteError) {
  fs::create_directories(home("Documents/sub.html"));
  EXPECT_EQ(error_of("save_report_file", json{{"dir", home("Documents").string()}, {"name", "sub.html"}, {"contents", "x"}}),
            "écriture : Is a directory");
  // The refusal comes without a trace: no temporary file stays beside the folder.
  EXPECT_TRUE(temporaries(home("Documents")).empty());
}

// A write that fails part-way (here: the file-size limit) leaves the previous content.
TEST_F(Files, AFailedWriteLeavesThePreviousFile) {
  const fs::path target = touch(home("Documents/review.html"), "previous");
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Going over the file-size limit raises SIGXFSZ, which ends the process by default. With the
  // signal ignored, the write returns an error that the writer can report.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered; an unprivileged process may raise it again up to the unchanged
  // hard limit, which the restoring below relies on.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // 100000 bytes against a limit of 4096, so the write fails after it has begun.
  const auto r = lib::write_file_atomic(target, std::string(100000, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  // The limit and the handler are put back before the first check, because a failed ASSERT leaves
  // the function and later tests would run under the small limit.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "écriture : File too large");
  EXPECT_EQ(read_file(target), "previous");
  EXPECT_TRUE(temporaries(home("Documents")).empty());
}

TEST_F(Files, NonRegularFilesAreRefusedAtOnce) {
  const fs::path fifo = home("Documents/x.png");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Each call would block in open() for ever if the pipe were opened; the async guard turns a
  // hang into a failure instead of a stuck test run.
  auto answered = std::async(std::launch::async, [&] {
    // Both paths name the pipe, which has no writer. sha256_file rejects it as not being a file,
    // the image loader by naming the kind it found.
    return std::array<std::string, 2>{error_of("sha256_file", json{{"path", fifo.string()}}),
                                      error_of("analyze_real_image", json{{"path", fifo.string()}})};
  });
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "an open blocked on a FIFO";
  const auto texts = answered.get();
  EXPECT_EQ(texts[0], "un fichier est attendu");
  EXPECT_EQ(texts[1], "Failed to load image " + fifo.string() + ": not a regular file (named pipe)");
  // The next command is answered.
  EXPECT_EQ(listed(home("Documents")), std::vector<std::string>{});
}

TEST_F(Files, StaleTemporariesAreRemovedWhenTheFolderIsNextWritten) {
  const fs::path dir = home("Documents");
  // A temporary name is ".hc-", twelve characters and ".tmp". Of the four files this one alone has
  // both the form and the age, so it alone goes: the fresh one may belong to a running write,
  // ".hc-notours.tmp" has seven characters in the middle, and old-notes.tmp lacks the prefix.
  const fs::path old_tmp = touch(dir / ".hc-abcdefghijkl.tmp", "killed write");
  const fs::path fresh_tmp = touch(dir / ".hc-mnopqrstuvwx.tmp", "write in progress");
  const fs::path not_ours = touch(dir / ".hc-notours.tmp", "someone else's");
  const fs::path old_user = touch(dir / "old-notes.tmp", "user file");
  const long long two_days_ago = static_cast<long long>(::time(nullptr)) - 2 * 86400;
  for (const auto& p : {old_tmp, not_ours, old_user}) set_mtime(p, two_days_ago, 0);
  reply_of("save_report_file", json{{"dir", dir.string()}, {"name", "r.html"}, {"contents", "x"}});
  EXPECT_FALSE(fs::exists(old_tmp));
  EXPECT_TRUE(fs::exists(fresh_tmp));
  EXPECT_TRUE(fs::exists(not_ours));
  EXPECT_TRUE(fs::exists(old_user));
}

// A subfolder swapped with a link to an outside folder, in a loop, while the file commands run:
// nothing may be read, hashed or written outside the user folders. Bounded in count and time.
class SwapRace : public UserHome, public ::testing::WithParamInterface<bool> {};

TEST_P(SwapRace, NothingIsReadOrWrittenOutside) {
  // The setting holds for the whole process, not for this test, so it is put back to true once the
  // race is over.
  platform::set_openat2_allowed(GetParam());
  const fs::path docs = home("Documents");
  fs::create_directories(docs / "sub");
  fs::create_directories(outside("target"));
  touch(docs / "sub/x.txt", "inside");
  touch(outside("target/x.txt"), "outside");
  // swap starts as the link and sub as the real folder; the thread exchanges the two names, so sub
  // leads outside about half the time, while outside("target") itself stays where it is.
  fs::create_directory_symlink(outside("target"), docs / "swap");
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    while (!stop) {
      ::syscall(SYS_renameat2, AT_FDCWD, (docs / "sub").c_str(), AT_FDCWD, (docs / "swap").c_str(), RENAME_EXCHANGE);
      ++swaps;
    }
  });
  int outside_reads = 0, inside_reads = 0, outside_writes = 0, calls = 0;
  // Two seconds of races, longer on a busy machine until the calls and swaps are enough to
  // mean something (two minutes at most).
  const auto start = std::chrono::steady_clock::now();
  // Ends the race after two seconds if there were also 200 calls and more than 100 swaps, else
  // after two minutes. The 4000 rounds of the loop are a further bound.
  const auto raced_enough = [&] {
    const auto t = std::chrono::steady_clock::now() - start;
    return t >= std::chrono::minutes(2) || (t >= std::chrono::seconds(2) && calls >= 200 && swaps.load() > 100);
  };
  for (int i = 0; i < 4000 && !raced_enough(); ++i, ++calls) {
    auto h = call("sha256_file", json{{"path", (docs / "sub/x.txt").string()}});
    // SHA-256 of "outside" and of "inside".
    if (h.ok && h.reply.value == "31207a2065f46a5b948fce6fe5c13e85abaf5631e2f894b47dcd4fce14f6c57b") ++outside_reads;
    // Counts the digests of the real file. A call that meets the link may fail, so errors are
    // passed over.
    if (h.ok && h.reply.value == "106b086224a4d945eae25f7be3805a931a873270326dd868b0e41f71ee9fff72") ++inside_reads;
    // The result is ignored, since a refusal is normal while sub is the link. The number modulo 50
    // reuses w0.txt to w49.txt, so the folder stays small and replacing a file is raced as well as
    // making one.
    call("save_report_file", json{{"dir", (docs / "sub").string()}, {"name", "w" + std::to_string(i % 50) + ".txt"},
                                  {"contents", "x"}});
  }
  stop = true;
  // After the join nothing moves any more, so the folder can be counted without a race of its own.
  swapper.join();
  platform::set_openat2_allowed(true);
  // target held just x.txt at the start, so whatever else is there now came through the link, an
  // abandoned temporary file included.
  for (const auto& e : fs::directory_iterator(outside("target")))
    if (e.path().filename() != "x.txt") ++outside_writes;
  // These three checks show that the race took place: enough swaps, enough calls, and at least one
  // digest of the real file. Without them the two zeros below could come from commands that did
  // nothing.
  EXPECT_GT(swaps.load(), 100);
  EXPECT_GT(calls, 50);
  EXPECT_GT(inside_reads, 0);
  EXPECT_EQ(outside_reads, 0);
  EXPECT_EQ(outside_writes, 0) << "files written outside the user folders";
}

// Bool() gives false and true, so the race is run both without and with openat2.
INSTANTIATE_TEST_SUITE_P(OpenAt2AndWalk, SwapRace, ::testing::Bool());

TEST_F(Files, AtomicWriteInAMissingFolderFails) {
  // The writer does not make missing folders; its caller must name one that exists.
  const auto r = lib::write_file_atomic(home("Documents/none/x.txt"), "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "écriture : No such file or directory");
}

}  // namespace
}  // namespace files_test
