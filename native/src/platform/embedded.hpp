// A file embedded in the program at build time (page assets, kernel sources, the catalogue).
#pragma once
#include <cstddef>

namespace platform {

struct EmbeddedFile {
  const char* path;  // "/index.html": the file's path under its source folder, leading "/"
  const char* mime;
  const unsigned char* data;
  std::size_t size;
};

}  // namespace platform
