// User-folder path guards: which paths the page may have the program read or write. A path
// passes when its canonical form (symbolic links resolved) lies under one of the user folders;
// each guard answers that canonical path, which the caller opens (never the text it received,
// which it keeps for labels), or the guard's fixed refusal text.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/atomic_write.hpp"
#include "platform/expected.hpp"
#include "platform/user_file.hpp"
#include "platform/utf8.hpp"

namespace lib {

// The user folders in canonical form, built afresh at each call (never cached): under the
// home folder (USERPROFILE, else HOME) "Desktop", "Documents", "Downloads", "Pictures",
// "Videos", "OneDrive/Desktop", "OneDrive/Pictures", "OneDrive/Videos", then the XDG user
// directories for desktop, documents, download, pictures and videos named in
// $XDG_CONFIG_HOME/user-dirs.dirs (default ~/.config/user-dirs.dirs), when they lie below the
// home folder (an entry that leads outside it, or to it, is left out). Missing folders are left
// out; no home folder gives an empty list.
std::vector<std::filesystem::path> allowed_user_roots();

// True when `roots` holds a folder whose components are exactly the first components of
// `canonical` (a folder lies under itself; "DesktopOld" is not under "Desktop").
bool lies_under_any(const std::filesystem::path& canonical, const std::vector<std::filesystem::path>& roots);

// The extension of the path's last component: the text after its last "."; absent when the
// component has no ".", its only "." is the first character, it is "..", or the extension
// is not valid UTF-8. "sky." has the empty extension.
std::optional<std::string> path_extension(const std::filesystem::path& p);

// ASCII lower-casing (A..Z only).
std::string ascii_lower(std::string_view s);

// Extension sets, compared after ascii_lower.
bool is_image_extension(std::string_view lower_ext);          // png jpg jpeg tif tiff bmp webp fit fts fits
bool is_image_listing_extension(std::string_view lower_ext);  // the image set without webp
bool is_video_extension(std::string_view lower_ext);          // mp4 mov mkv avi m4v webm

inline constexpr const char* kImageOutsideText = "Images must be selected from Desktop, Documents, Downloads, Pictures or Videos";
inline constexpr const char* kFolderOutsideText = "Le dossier doit être sous Desktop, Documents, Downloads, Images ou Vidéos";
inline constexpr const char* kFileOutsideText = "Le fichier doit être sous Desktop, Documents, Downloads, Images ou Vidéos";

// Image guard: extension, then image set, then access, then user folders.
//   "Image path must have an extension" | "Formats acceptés : PNG, JPG, TIFF, BMP, WEBP, FITS" |
//   "Cannot access image path: <system text>" | kImageOutsideText
// The path need not be a regular file (a folder named x.png passes).
hc::Expected<std::filesystem::path> check_image_path(const std::string& path);

// Folder guard: "Cannot access path: <system text>" | "un dossier est attendu" |
//   "Le dossier doit être sous Desktop, Documents, Downloads, Images ou Vidéos"
hc::Expected<std::filesystem::path> check_folder_path(const std::string& path);

// File guard (regular files): "Cannot access path: <system text>" | "un fichier est attendu" |
//   "Le fichier doit être sous Desktop, Documents, Downloads, Images ou Vidéos"
hc::Expected<std::filesystem::path> check_file_path(const std::string& path);

// Video guard: "extension manquante" | "format vidéo non reconnu" | "chemin : <system text>" |
//   "chemin hors des dossiers utilisateur autorisés". Does not test file or folder.
hc::Expected<std::filesystem::path> check_video_path(const std::string& path);

// Opens a path that a guard let through, in its canonical form, beneath the user folder that
// holds it and without following any symbolic link, so the check and the use are one step: a
// folder swapped for a link since the guard ran gives an Opened whose moved() is true (the
// caller answers its guard's outside text). Not under any user folder now: moved() as well.
platform::Opened open_guarded(const std::filesystem::path& canonical, platform::OpenKind kind);

// The bytes with every invalid UTF-8 sequence replaced by U+FFFD; a path's text likewise.
using platform::utf8_lossy;
std::string path_text_lossy(const std::filesystem::path& p);
// True when the bytes are valid UTF-8.
using platform::is_valid_utf8;

// Whole-file writes of the file commands: the platform's atomic write with the commands'
// prefix, "écriture : " followed by the system's description of the failure.
inline hc::Expected<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes) {
  auto r = platform::write_file_atomic(target, bytes);
  if (!r) return hc::fail("écriture : " + r.error());
  return {};
}

inline hc::Expected<void> write_file_atomic_at(int dir_fd, const std::string& name, std::string_view bytes) {
  auto r = platform::write_file_atomic_at(dir_fd, name, bytes);
  if (!r) return hc::fail("écriture : " + r.error());
  return {};
}

}  // namespace lib
