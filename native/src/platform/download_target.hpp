// Where a download of the page lands in the desktop window: the user's Downloads folder, under
// the plain name the page suggested, numbered ("name (1).ext", "name (2).ext", ...) instead of
// replacing a file that is already there. Only the page's own data: and blob: links download.
#pragma once
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "platform/expected.hpp"

namespace platform {

// The suggested name made plain: its last path component (after any '/' or '\'), without
// control characters, leading dots or surrounding blanks, at most 200 bytes (cut on a UTF-8
// character boundary, the extension kept); "telechargement" when nothing is left.
std::string plain_download_name(std::string_view suggested);

// The first free path in `dir` for the plain name: the name itself, then "stem (k).ext" for k =
// 1..999. Taken are the names on disk (a dangling link too) and those in `reserved`, the
// destinations of downloads still running (their file may not exist yet). Creates `dir` when
// it is missing. Errors:
// "Téléchargements : " followed by the system's text, or
// "Téléchargements : trop de fichiers nommés <name>".
hc::Expected<std::filesystem::path> download_target(const std::filesystem::path& dir, std::string_view suggested,
                                                    const std::set<std::filesystem::path>& reserved = {});

// $HOME/Downloads; empty when HOME is unset or not absolute.
std::filesystem::path downloads_folder();

// True for what the page itself offers as a download: a data: URI, or a blob: URI of the page's
// own origin ("blob:" + `own_origin` + "/...").
bool is_page_download_uri(std::string_view uri, std::string_view own_origin);

}  // namespace platform
