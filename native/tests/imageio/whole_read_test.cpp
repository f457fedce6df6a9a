// Whole-file reads: one buffer of the file's size, and an image whose first bytes are not its
// format's signature refused before the rest of it is read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "imageio/imageio.hpp"
#include "platform/user_file.hpp"

namespace {

namespace fs = std::filesystem;

class WholeRead : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/hc-wholeread-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Bytes read by this process so far (every read call counts, whatever the cache holds).
std::uint64_t bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

// A sparse file of `size` bytes that starts with `head`, decoded as `ext`: the decoder's answer
// and the bytes this process read for it.
struct Decoded {
  hc::Expected<imageio::LumaImage> image;
  std::uint64_t read = 0;
};
Decoded decode_sparse(const fs::path& p, const std::string& head, long long size, const char* ext) {
  std::ofstream(p, std::ios::binary) << head;
  if (::truncate(p.c_str(), size) != 0) return {hc::fail("could not size the file"), 0};  // sparse: no disk taken
  platform::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {hc::fail("could not open the file"), 0};
  const std::uint64_t before = bytes_read_so_far();
  auto img = imageio::decode_image_fd(fd.get(), ext);
  const std::uint64_t read = bytes_read_so_far() - before;
  fs::remove(p);
  return {std::move(img), read};
}

TEST_F(WholeRead, OneBufferOfTheFilesSize) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{(1u << 20) + 3}}) {
    SCOPED_TRACE(size);
    const fs::path p = dir_ / ("f" + std::to_string(size));
    {
      std::ofstream out(p, std::ios::binary);
      std::string bytes(size, 'a');
      out << bytes;
    }
    platform::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    auto r = platform::read_all(fd.get(), 1ull << 30);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.bytes.size(), size);
    EXPECT_EQ(r.bytes.capacity(), size) << "the end of the file was probed by growing the buffer";
  }
}

TEST_F(WholeRead, AFileThatGrewIsReadToItsEndWithinTheCap) {
  const fs::path p = dir_ / "grow";
  std::ofstream(p, std::ios::binary) << "abc";
  platform::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  std::ofstream(p, std::ios::binary | std::ios::app) << "defg";  // after the open, before the read
  auto r = platform::read_all(fd.get(), 1ull << 20);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string(r.bytes.begin(), r.bytes.end()), "abcdefg");
  auto capped = platform::read_all(platform::UniqueFd(::open(p.c_str(), O_RDONLY | O_CLOEXEC)).get(), 4);
  EXPECT_TRUE(capped.too_large);
}

// A large file of zeros named like each image format: refused by its first bytes, having read
// a few bytes of it, with a text of that format's decoder.
TEST_F(WholeRead, ANonImageIsRefusedByItsFirstBytes) {
  struct Case {
    const char* ext;
    const char* starts;
  } cases[] = {{"png", "spng: "}, {"jpg", "turbojpeg: Not a JPEG file"}, {"tif", "image: Not a TIFF"}, {"webp", "webp: "}, {"bmp", "bmp: not a BMP file"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    const auto [img, read] = decode_sparse(dir_ / (std::string("big.") + c.ext), "", 256ll << 20, c.ext);
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error().rfind(c.starts, 0), 0u) << img.error();
    EXPECT_LT(read, 1u << 20) << "bytes read before the refusal";
  }
}

// A 2 GiB file that is each format's magic (with a small declared image, or none) and zeros:
// the read is capped by what the format needs for the pixels it declares, so it is refused at
// once, having read little of it, never held whole.
TEST_F(WholeRead, AMagicAndZerosIsNotReadBeyondWhatItsFormatNeeds) {
  const auto be = [](std::uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  struct Case {
    const char* ext;
    std::string head;
  } cases[] = {
      {"png", std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16) + be(640) + be(480) + std::string("\x08\x00\0\0\0", 5)},
      {"jpg", std::string("\xff\xd8\xff\xe0", 4)},
      {"tif", std::string("II*\0\x08\0\0\0", 8)},
      {"tif", std::string("MM\0*\0\0\0\x08\0\x02\x01\x00\0\x04\0\0\0\x01\0\0\x02\x80\x01\x01\0\x04\0\0\0\x01\0\0\x01\xe0", 34)},
      {"webp", std::string("RIFF\xf0\xff\xff\x7fWEBPVP8X", 16)},
      {"bmp", std::string("BM\0\0\0\0\0\0\0\0\x36\0\0\0\x28\0\0\0\x80\x02\0\0\xe0\x01\0\0\x01\0\x18\0", 30)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ext) + " " + std::to_string(c.head.size()));
    const auto [img, read] = decode_sparse(dir_ / (std::string("magic.") + c.ext), c.head, 2ll << 30, c.ext);
    EXPECT_FALSE(img);
    EXPECT_LT(read, 1u << 20) << "bytes read of a 2 GiB file";
  }
}

// A file under its format's largest read that is its magic and zeros, or declares no pixels:
// its head already shows it holds no image, so it is refused with the decoder's text for that
// head, having read little of it (512 MiB were read whole before the refusal).
TEST_F(WholeRead, AHeadThatHoldsNoImageIsRefusedBeforeTheRest) {
  const auto be = [](std::uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  const std::string png = "\x89PNG\r\n\x1a\n";
  struct Case {
    const char* what;
    const char* ext;
    std::string head;
    const char* starts;
  } cases[] = {
      {"PNG signature, zeros", "png", png, "spng: "},
      {"PNG header of 0 x 0 pixels", "png", png + std::string("\0\0\0\x0dIHDR", 8) + be(0) + be(0) + std::string("\x08\x00\0\0\0", 5), "spng: "},
      {"PNG whose first chunk is not its header", "png", png + std::string("\0\0\0\x0dtEXt", 8) + be(640) + be(480), "spng: "},
      {"WebP header, zeros", "webp", std::string("RIFF\xf8\xff\xff\x1fWEBP", 12), "webp: "},
      {"WebP whose first chunk is no image", "webp", std::string("RIFF\xf8\xff\xff\x1fWEBPEXIF", 16), "webp: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [img, read] = decode_sparse(dir_ / (std::string("nohead.") + c.ext), c.head, 512ll << 20, c.ext);
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error().rfind(c.starts, 0), 0u) << img.error();
    EXPECT_LT(read, 1u << 20) << "bytes read of a 512 MiB file";
  }
}

}  // namespace
