// Look-up of an embedded file by its path in a table the build generated.
#include "platform/embedded.hpp"

namespace platform {

const EmbeddedFile* find_embedded(std::span<const EmbeddedFile> table, std::string_view path) {
  for (const auto& f : table)
    if (path == f.path) return &f;
  return nullptr;
}

std::string_view embedded_text(std::span<const EmbeddedFile> table, std::string_view path) {
  const EmbeddedFile* f = find_embedded(table, path);
  if (!f) return {};
  return {reinterpret_cast<const char*>(f->data), f->size};
}

}  // namespace platform
