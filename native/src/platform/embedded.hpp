// A file embedded in the program at build time (page assets, kernel sources, the catalogue), and
// the look-up of a file by its path in a table of them. The build writes each table (hc_embed) as
// `files()` and `file_count()` in the table's own namespace.
#pragma once
#include <cstddef>
#include <span>
#include <string_view>

namespace platform {

struct EmbeddedFile {
  const char* path;  // "/index.html": the file's path under its source folder, leading "/"
  const char* mime;
  const unsigned char* data;
  std::size_t size;
};

// The first file of the table with that path, or null.
const EmbeddedFile* find_embedded(std::span<const EmbeddedFile> table, std::string_view path);
// That file's bytes as text; empty when the table has none of that path.
std::string_view embedded_text(std::span<const EmbeddedFile> table, std::string_view path);

}  // namespace platform
