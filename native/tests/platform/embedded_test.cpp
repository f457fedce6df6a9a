// Look-up of embedded files by path: exact paths only, the first of equal paths, the whole
// bytes (a NUL included) as text, nothing for a path the table lacks.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "platform/embedded.hpp"

namespace {

const unsigned char kPage[] = {'<', 'p', '>'};
const unsigned char kKernel[] = {'a', 0, 'b'};
const unsigned char kShadow[] = {'x'};

const std::array<platform::EmbeddedFile, 4> kTable{{
    {"/index.html", "text/html; charset=utf-8", kPage, sizeof kPage},
    {"/k/video.cu", "text/plain; charset=utf-8", kKernel, sizeof kKernel},
    {"/index.html", "text/html; charset=utf-8", kShadow, sizeof kShadow},
    {"/empty.txt", "text/plain; charset=utf-8", kPage, 0},
}};

TEST(EmbeddedLookup, FindsByExactPath) {
  struct Case {
    const char* path;
    int index;  // into kTable, -1 for none
  };
  const Case cases[] = {
      {"/index.html", 0},  // the first of two equal paths
      {"/k/video.cu", 1},
      {"/empty.txt", 3},
      {"index.html", -1},  // the leading "/" is part of the path
      {"/index", -1},
      {"/index.html ", -1},
      {"/video.cu", -1},   // no match on the last component alone
      {"/INDEX.HTML", -1},
      {"", -1},
  };
  for (const auto& c : cases) {
    const platform::EmbeddedFile* f = platform::find_embedded(kTable, c.path);
    if (c.index < 0)
      EXPECT_EQ(f, nullptr) << c.path;
    else
      EXPECT_EQ(f, &kTable[std::size_t(c.index)]) << c.path;
  }
  EXPECT_EQ(platform::find_embedded({}, "/index.html"), nullptr);
}

TEST(EmbeddedLookup, TextIsTheWholeFile) {
  EXPECT_EQ(platform::embedded_text(kTable, "/k/video.cu"), std::string("a\0b", 3));
  EXPECT_EQ(platform::embedded_text(kTable, "/index.html"), "<p>");
  EXPECT_TRUE(platform::embedded_text(kTable, "/empty.txt").empty());
  EXPECT_TRUE(platform::embedded_text(kTable, "/absent.cu").empty());
}

}  // namespace
