// read_photo_time and read_video_time on small photos made here: JPEGs carrying hand-built EXIF
// blocks (so the reader is tested against bytes it did not write), a TIFF with its own DateTime,
// PNG with an eXIf chunk, TIFF and WebP tagged by exiv2, and files without EXIF.
#include <exiv2/exiv2.hpp>
#include <spng.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <webp/encode.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "imageio/imageio.hpp"
#include "platform/user_file.hpp"
#include "support/path_swapper.hpp"
#include "user_home.hpp"

namespace files_test {
namespace {

// ---- EXIF blocks built byte by byte (little-endian TIFF structure) ----

struct AsciiTag {
  std::uint16_t tag;
  std::string text;  // stored with its terminating NUL
};

void put16(std::string& s, std::uint32_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

// A TIFF header, IFD0 (its tags, then the Exif pointer 0x8769 when `exif` is not empty), the
// Exif sub-directory and IFD1 (the thumbnail's directory), then the values.
std::string tiff_block(const std::vector<AsciiTag>& ifd0, const std::vector<AsciiTag>& exif,
                       const std::vector<AsciiTag>& ifd1) {
  const auto ifd_size = [](std::size_t n) { return n ? 2 + 12 * n + 4 : 0; };
  const std::size_t n0 = ifd0.size() + (exif.empty() ? 0 : 1);
  const std::uint32_t off0 = 8;
  const std::uint32_t off_exif = off0 + static_cast<std::uint32_t>(2 + 12 * n0 + 4);  // IFD0 even when empty
  const std::uint32_t off1 = off_exif + static_cast<std::uint32_t>(ifd_size(exif.size()));
  std::uint32_t data_off = off1 + static_cast<std::uint32_t>(ifd_size(ifd1.size()));
  std::string out = "II*";
  out.push_back('\0');
  put32(out, off0);
  std::string data;
  const auto entries = [&](const std::vector<AsciiTag>& tags) {
    for (const auto& t : tags) {
      const std::string v = t.text + '\0';
      put16(out, t.tag);
      put16(out, 2);  // ASCII
      put32(out, static_cast<std::uint32_t>(v.size()));
      if (v.size() <= 4) {
        out += v + std::string(4 - v.size(), '\0');
      } else {
        put32(out, data_off + static_cast<std::uint32_t>(data.size()));
        data += v;
      }
    }
  };
  put16(out, static_cast<std::uint32_t>(n0));
  entries(ifd0);
  if (!exif.empty()) {
    put16(out, 0x8769);
    put16(out, 4);  // LONG
    put32(out, 1);
    put32(out, off_exif);
  }
  put32(out, ifd1.empty() ? 0 : off1);
  if (!exif.empty()) {
    put16(out, static_cast<std::uint32_t>(exif.size()));
    entries(exif);
    put32(out, 0);
  }
  if (!ifd1.empty()) {
    put16(out, static_cast<std::uint32_t>(ifd1.size()));
    entries(ifd1);
    put32(out, 0);
  }
  return out + data;
}

std::string tiny_jpeg() {
  tjhandle h = tjInitCompress();
  const unsigned char px[64] = {};
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(h, px, 8, 8, 8, TJPF_GRAY, &buf, &size, TJSAMP_GRAY, 90, 0), 0);
  std::string out(reinterpret_cast<char*>(buf), size);
  tjFree(buf);
  tjDestroy(h);
  return out;
}

// A JPEG whose APP1 segment (right after SOI) holds "Exif\0\0" and `block`.
std::string jpeg_with_app1(const std::string& block) {
  const std::string jpeg = tiny_jpeg();
  std::string app1 = "\xFF\xE1";
  const std::size_t len = 2 + 6 + block.size();
  app1.push_back(static_cast<char>(len >> 8));
  app1.push_back(static_cast<char>(len & 0xFF));
  app1 += std::string("Exif\0\0", 6) + block;
  return jpeg.substr(0, 2) + app1 + jpeg.substr(2);
}

std::string png_with_exif(const std::string* exif_block) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = 2;
  ihdr.height = 2;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_GRAYSCALE;
  spng_set_ihdr(ctx, &ihdr);
  std::string exif_copy;
  if (exif_block) {
    exif_copy = *exif_block;
    spng_exif exif{exif_copy.size(), exif_copy.data()};
    EXPECT_EQ(spng_set_exif(ctx, &exif), 0);
  }
  unsigned char px[4] = {0, 64, 128, 255};
  EXPECT_EQ(spng_encode_image(ctx, px, sizeof px, SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), 0);
  size_t size = 0;
  int err = 0;
  void* buf = spng_get_png_buffer(ctx, &size, &err);
  std::string out(static_cast<char*>(buf), size);
  free(buf);
  spng_ctx_free(ctx);
  return out;
}

void write_tiff(const fs::path& p, const char* datetime) {
  TIFF* t = TIFFOpen(p.c_str(), "w");
  ASSERT_NE(t, nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 2);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, 2);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 2);
  if (datetime) TIFFSetField(t, TIFFTAG_DATETIME, datetime);
  unsigned char row[2] = {10, 200};
  TIFFWriteScanline(t, row, 0, 0);
  TIFFWriteScanline(t, row, 1, 0);
  TIFFClose(t);
}

void write_webp(const fs::path& p) {
  const unsigned char rgb[12] = {0, 0, 0, 255, 255, 255, 9, 9, 9, 80, 80, 80};
  std::uint8_t* out = nullptr;
  const std::size_t size = WebPEncodeLosslessRGB(rgb, 2, 2, 6, &out);
  ASSERT_GT(size, 0u);
  write_file(p, std::string(reinterpret_cast<char*>(out), size));
  WebPFree(out);
}

// Adds tags with exiv2's writer.
void exiv2_tag(const fs::path& p, const std::vector<std::pair<const char*, const char*>>& tags) {
  auto img = Exiv2::ImageFactory::open(p.string());
  img->readMetadata();
  Exiv2::ExifData& exif = img->exifData();
  for (const auto& [k, v] : tags) exif[k] = std::string(v);
  img->writeMetadata();
}

json photo_time(const fs::path& p) { return reply_of("read_photo_time", json{{"path", p.string()}}); }
json exif_answer(const char* text) { return json{{"datetime_local", text}, {"source", "exif"}}; }
json mtime_answer(double ms) { return json{{"source", "mtime"}, {"unix_ms", ms}}; }

class MediaTime : public UserHome {};

TEST_F(MediaTime, ExifDatesOfJpegPhotos) {
  struct Case {
    const char* name;
    std::string block;
    json answer;
  };
  const AsciiTag original{0x9003, "2024:03:12 22:41:07"};
  const AsciiTag datetime{0x0132, "2024:03:13 08:00:00"};
  const Case cases[] = {
      {"both.jpg", tiff_block({datetime}, {original}, {}), exif_answer("2024-03-12 22:41:07")},
      {"datetime_only.jpg", tiff_block({datetime}, {}, {}), exif_answer("2024-03-13 08:00:00")},
      {"thumb_original.jpg", tiff_block({datetime}, {}, {{0x9003, "2001:01:01 00:00:00"}}),
       exif_answer("2024-03-13 08:00:00")},
      {"blank.jpg", tiff_block({datetime}, {{0x9003, "                   "}}, {}), exif_answer("unknown")},
      {"blank_colons.jpg", tiff_block({}, {{0x9003, "    :  :     :  :  "}}, {}), exif_answer("unknown")},
      {"trailing.jpg", tiff_block({}, {{0x9003, "2024:13:40 25:61:99.123+01:00"}}, {}),
       exif_answer("2024-13-40 25:61:99")},
      {"iso.jpg", tiff_block({}, {{0x9003, "2024-03-12T22:41:07"}}, {}), exif_answer("\"2024-03-12T22:41:07\"")},
      {"latin1.jpg", tiff_block({}, {{0x9003, "d\xe9" "but"}}, {}), exif_answer("\"d\xEF\xBF\xBD" "but\"")},
  };
  for (const auto& c : cases) {
    const fs::path p = touch(home("Pictures") / c.name, jpeg_with_app1(c.block));
    EXPECT_EQ(photo_time(p), c.answer) << c.name;
  }
}

TEST_F(MediaTime, WithoutAUsableExifDateTheFileTimeAnswers) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"thumb_only.jpg", jpeg_with_app1(tiff_block({}, {}, {{0x9003, "2001:01:01 00:00:00"}}))},
      {"no_exif.jpg", tiny_jpeg()},
      {"bad_order.jpg", jpeg_with_app1("XX*\0\x08\0\0\0garbage")},
      {"bad_offset.jpg", jpeg_with_app1(std::string("II*\0\xF0\xFF\xFF\x7F", 8))},
      {"no_exif.png", png_with_exif(nullptr)},
      {"plain.bmp", std::string("BM") + std::string(60, '\0')},
      {"m31.fits", "SIMPLE  =                    T" + std::string(2850, ' ')},
      {"empty.webp", ""},
  };
  {
    // The fixture is sound: the reader does see the date in the thumbnail's directory.
    const std::string bytes = cases[0].bytes;
    auto img = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(bytes.data()), static_cast<long>(bytes.size()));
    img->readMetadata();
    const auto it = img->exifData().findKey(Exiv2::ExifKey(0x9003, "Thumbnail"));
    ASSERT_NE(it, img->exifData().end());
    EXPECT_EQ(it->toString(), "2001:01:01 00:00:00");
  }
  for (const auto& c : cases) {
    const fs::path p = touch(home("Pictures") / c.name, c.bytes);
    set_mtime(p, 1700000000, 123987654);
    EXPECT_EQ(photo_time(p), mtime_answer(1700000000123.0)) << c.name;
  }
}

TEST_F(MediaTime, ExifInPngTiffAndWebp) {
  const std::string block = tiff_block({{0x0132, "2023:08:12 23:59:58"}}, {}, {});
  const fs::path png = touch(home("Pictures/exif.png"), png_with_exif(&block));
  EXPECT_EQ(photo_time(png), exif_answer("2023-08-12 23:59:58"));

  const fs::path tif = home("Pictures/own.tif");
  write_tiff(tif, "2022:01:02 03:04:05");
  EXPECT_EQ(photo_time(tif), exif_answer("2022-01-02 03:04:05"));

  const fs::path tagged = home("Pictures/tagged.TIFF");
  write_tiff(tagged, "2022:01:02 03:04:05");
  exiv2_tag(tagged, {{"Exif.Photo.DateTimeOriginal", "2021:12:31 23:00:00"}});
  EXPECT_EQ(photo_time(tagged), exif_answer("2021-12-31 23:00:00"));

  const fs::path webp = home("Pictures/night.webp");
  write_webp(webp);
  exiv2_tag(webp, {{"Exif.Photo.DateTimeOriginal", "2020:06:07 01:02:03"}});
  EXPECT_EQ(photo_time(webp), exif_answer("2020-06-07 01:02:03"));
}

TEST_F(MediaTime, PhotoGuardAndFolders) {
  EXPECT_EQ(error_of("read_photo_time", json{{"path", home("Pictures/gone.png").string()}}),
            "Cannot access image path: No such file or directory");
  EXPECT_EQ(error_of("read_photo_time", json{{"path", touch(outside("a.jpg")).string()}}),
            "Images must be selected from Desktop, Documents, Downloads, Pictures or Videos");
  const fs::path folder = home("Desktop/x.png");
  fs::create_directories(folder);
  set_mtime(folder, 1600000000, 5000000);
  EXPECT_EQ(photo_time(folder), mtime_answer(1600000000005.0));
  // A FIFO named like a photo is not opened (that would block): its file time answers.
  const fs::path fifo = home("Pictures/pipe.jpg");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  set_mtime(fifo, 1600000001, 0);
  EXPECT_EQ(photo_time(fifo), mtime_answer(1600000001000.0));
}

TEST_F(MediaTime, AFileTimeBefore1970IsAnError) {
  const fs::path p = touch(home("Pictures/old.png"), png_with_exif(nullptr));
  set_mtime(p, -86400, 0);
  const std::string e = error_of("read_photo_time", json{{"path", p.string()}});
  EXPECT_TRUE(e.starts_with("horodatage : ")) << e;
  const fs::path v = touch(home("Videos/old.avi"));
  set_mtime(v, -1, 999999999);  // 1 ns before the epoch
  EXPECT_TRUE(error_of("read_video_time", json{{"path", v.string()}}).starts_with("horodatage : "));
}

TEST_F(MediaTime, VideoTimeIsTheFileTime) {
  const fs::path v = touch(home("Videos/clip.MKV"), std::string(10000, 'v'));
  set_mtime(v, 1710283267, 999999);
  EXPECT_EQ(reply_of("read_video_time", json{{"path", v.string()}}), mtime_answer(1710283267000.0));
  fs::create_symlink(v, outside("clip.mp4"));  // the target decides
  EXPECT_EQ(reply_of("read_video_time", json{{"path", outside("clip.mp4").string()}}), mtime_answer(1710283267000.0));
  EXPECT_EQ(error_of("read_video_time", json{{"path", home("Videos/gone.mov").string()}}),
            "chemin : No such file or directory");
  EXPECT_EQ(error_of("read_video_time", json{{"path", home("Videos/clip.wmv").string()}}), "format vidéo non reconnu");
  EXPECT_EQ(error_of("read_video_time", json{{"path", home("Videos/clip").string()}}), "extension manquante");
}

TEST(ExifDateText, FormsOfTheStoredValue) {
  struct Case {
    bool is_text;
    std::string stored;
    const char* answer;
  };
  const Case cases[] = {
      {true, "2024:03:12 22:41:07", "2024-03-12 22:41:07"},
      {true, "0000:00:00 00:00:00", "0000-00-00 00:00:00"},
      {true, "2024:03:12 22:41:0", "\"2024:03:12 22:41:0\""},
      {true, "2024:03:12_22:41:07", "\"2024:03:12_22:41:07\""},
      {true, "                   ", "unknown"},
      {true, "    :  :     :  :  ", "unknown"},
      {true, "    :  :     :  :   ", "\"    :  :     :  :   \""},
      {true, "", "\"\""},
      {false, "2024 3 12", "2024 3 12"},
  };
  for (const auto& c : cases) EXPECT_EQ(imageio::format_exif_datetime({c.is_text, c.stored}), c.answer) << c.stored;
}

// Bytes this process has read through the system so far (its "rchar" count).
long long bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long v = 0;
  while (io >> key >> v)
    if (key == "rchar:") return v;
  return -1;
}

// A file that starts with a format's magic and is zeros after it (sparse: made at once) is not
// read whole for its date: the metadata walk stops at the first chunk that is not one, a
// JPEG's head is all that is read. A real photo followed by zeros still gives its date.
TEST_F(MediaTime, AMagicFollowedByZerosIsNotReadWhole) {
  if (bytes_read_so_far() < 0) GTEST_SKIP() << "no /proc/self/io here";
  constexpr off_t kSize = 64ll << 20;
  const std::string block = tiff_block({{0x0132, "2023:08:12 23:59:58"}}, {}, {});
  struct Case {
    const char* name;
    std::string head;
    json answer;
  };
  const Case cases[] = {
      {"zeros.png", std::string("\x89PNG\r\n\x1a\n", 8), mtime_answer(1600000000000.0)},
      {"zeros.webp", std::string("RIFF\xf0\xff\xff\x03WEBP", 12), mtime_answer(1600000000000.0)},
      {"zeros.jpg", std::string("\xff\xd8", 2), mtime_answer(1600000000000.0)},
      {"zeros.tif", std::string("II*\0", 4), mtime_answer(1600000000000.0)},
      {"cut.png", png_with_exif(&block), exif_answer("2023-08-12 23:59:58")},
  };
  for (const auto& c : cases) {
    const fs::path p = touch(home("Pictures/") / c.name, c.head);
    ASSERT_EQ(::truncate(p.c_str(), kSize), 0);
    set_mtime(p, 1600000000, 0);
    const long long before = bytes_read_so_far();
    EXPECT_EQ(photo_time(p), c.answer) << c.name;
    const long long read = bytes_read_so_far() - before;
    EXPECT_LT(read, 8ll << 20) << c.name << ": bytes read for the date of a 64 MiB file";
  }
}

// A one-entry TIFF directory at file offset `at`: its count, a DateTime entry of `count` bytes
// whose value follows the directory (or lies at `value_at` when given), no next directory; in
// the byte order of `big`.
std::string tiff_date_ifd(std::uint32_t at, const std::string& text, bool big = false, std::uint32_t count = 0,
                          std::uint32_t value_at = 0) {
  const auto p16 = [&](std::string& s, std::uint32_t v) {
    const char lo = char(v & 0xff), hi = char((v >> 8) & 0xff);
    s += big ? std::string{hi, lo} : std::string{lo, hi};
  };
  const auto p32 = [&](std::string& s, std::uint32_t v) {
    p16(s, big ? v >> 16 : v & 0xffff);
    p16(s, big ? v & 0xffff : v >> 16);
  };
  std::string out;
  p16(out, 1);
  p16(out, 0x0132);
  p16(out, 2);  // ASCII
  p32(out, count ? count : std::uint32_t(text.size() + 1));
  p32(out, value_at ? value_at : at + 18);
  p32(out, 0);
  return out + text + '\0';
}

// The growth of the peak memory of a child that reads the date of `p`, in KiB, and its answer.
std::pair<long, std::string> child_date_peak(const fs::path& p) {
  long rss_pages = 0, size = 0;
  std::ifstream("/proc/self/statm") >> size >> rss_pages;
  const long rss_kib = rss_pages * (::sysconf(_SC_PAGESIZE) / 1024);
  int out[2];
  if (::pipe(out) != 0) return {-1, ""};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    const auto date = imageio::read_exif_datetime_fd(fd);
    const std::string answer = date ? *date : "(none)";
    (void)!::write(out[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string answer;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) answer.append(buf, std::size_t(n));
  ::close(out[0]);
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  return {ru.ru_maxrss - rss_kib, answer};
}

// A TIFF's date is read from its directories alone, wherever they lie: a directory after 1 GiB
// of image data still gives its date, and a date entry that declares 200 MB of zeros costs no
// more than a small photo (its value is cut; the answer is the one the whole value gives), where
// exiv2's reader of the whole file took 770 MB and 20 s. A big-endian file reads like a
// little-endian one.
TEST_F(MediaTime, ATiffDateIsReadFromItsDirectoriesAlone) {
  constexpr std::uint32_t kGiB = 1u << 30;
  struct Case {
    const char* name;
    std::string head;          // at offset 0
    std::uint64_t tail_at;     // where `tail` goes (0: nowhere)
    std::string tail;
    std::uint64_t size;        // the file's size, its gaps zeros
    std::string answer;
  };
  const std::string le_head = std::string("II*\0", 4) + std::string("\0\0\0\x40", 4);  // IFD0 at 1 GiB
  const std::string be_head = std::string("MM\0*\0\0\0\x08", 8);
  const Case cases[] = {
      {"after.tif", le_head, kGiB, tiff_date_ifd(kGiB, "2019:05:06 07:08:09"), 0, "2019-05-06 07:08:09"},
      {"big.tif", be_head + tiff_date_ifd(8, "2018:01:02 03:04:05", true), 0, "", 4096, "2018-01-02 03:04:05"},
      {"huge.tif", std::string("II*\0\x08\0\0\0", 8) + tiff_date_ifd(8, "", false, 200'000'000, 64), 0, "", kGiB,
       "\"\""},
  };
  for (const auto& c : cases) {
    const fs::path p = touch(home("Pictures/") / c.name, c.head);
    if (c.size) ASSERT_EQ(::truncate(p.c_str(), off_t(c.size)), 0);
    if (!c.tail.empty()) {
      std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(std::streamoff(c.tail_at));
      f.write(c.tail.data(), std::streamsize(c.tail.size()));
    }
    const auto [peak_kib, answer] = child_date_peak(p);
    EXPECT_EQ(answer, c.answer) << c.name;
    EXPECT_LT(peak_kib, 64 * 1024) << c.name << ": KiB of peak memory gained for its date";
    EXPECT_EQ(photo_time(p), exif_answer(c.answer.c_str())) << c.name;
    fs::remove(p);
  }
}

// The video's folder swapped with a link to an outside folder, in a loop: the time answered is
// never the outside file's (its status comes from the descriptor that was checked). Bounded in
// count and time.
TEST_F(MediaTime, VideoTimeUnderALinkSwapIsNeverAnOutsideFilesTime) {
  const fs::path videos = home("Videos");
  fs::create_directories(videos / "sub");
  fs::create_directories(outside("target"));
  set_mtime(touch(videos / "sub/clip.mp4", "inside"), 1500000000, 0);
  set_mtime(touch(outside("target/clip.mp4"), "outside"), 1700000000, 0);
  fs::create_directory_symlink(outside("target"), videos / "swap");
  test_support::PathSwapper swapper(videos / "sub", videos / "swap");
  int outside_times = 0, inside_times = 0, calls = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (int i = 0; i < 20000 && std::chrono::steady_clock::now() < until; ++i, ++calls) {
    auto r = call("read_video_time", json{{"path", (videos / "sub/clip.mp4").string()}});
    if (!r.ok) continue;
    const double ms = r.reply.value.at("unix_ms");
    outside_times += ms == 1700000000000.0;
    inside_times += ms == 1500000000000.0;
  }
  EXPECT_GT(swapper.stop(), 100);
  EXPECT_GT(inside_times, 0);
  EXPECT_EQ(outside_times, 0) << "of " << calls << " calls";
}

}  // namespace
}  // namespace files_test
