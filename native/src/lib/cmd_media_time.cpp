// Media time commands: read_photo_time (the EXIF wall-clock date text, else the file's
// modification time) and read_video_time (always the file's modification time). File times are
// whole milliseconds since 1970-01-01 00:00:00 UTC; no time zone is applied anywhere.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "lib/args.hpp"
#include "lib/dispatch.hpp"
#include "imageio/imageio.hpp"
#include "lib/guards.hpp"

namespace lib {

namespace {

// The modification time in whole milliseconds (sub-millisecond part dropped), or the error
// text with `metadata_prefix` / "horodatage : ".
hc::Expected<double> stat_unix_ms(const struct stat& st) {
  // tv_nsec lies in [0, 1e9), so a negative second count is an instant before the epoch.
  if (st.st_mtim.tv_sec < 0) return hc::fail("horodatage : date de modification antérieure au 1er janvier 1970");
  const double ms = static_cast<double>(st.st_mtim.tv_sec) * 1000.0 + static_cast<double>(st.st_mtim.tv_nsec / 1000000);
  return ms;
}

hc::Expected<double> modification_unix_ms(const std::filesystem::path& p, const char* metadata_prefix) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return hc::fail(std::string(metadata_prefix) + std::strerror(errno));
  return stat_unix_ms(st);
}

json mtime_reply(double unix_ms) { return json{{"source", "mtime"}, {"unix_ms", unix_ms}}; }

}  // namespace

void register_media_time_commands() {
  register_command("read_photo_time", [](AppState&, const Invocation& inv) -> hc::Expected<Reply> {
    Args a(inv);
    const std::string path = a.text("path");
    auto photo = check_image_path(path);
    if (!photo) return hc::fail(photo.error());
    auto opened = open_guarded(*photo, platform::OpenKind::RegularFile);
    if (opened.moved()) return hc::fail(kImageOutsideText);
    if (opened.ok()) {
      if (auto date = imageio::read_exif_datetime_fd(opened.fd.get()))
        return Reply::of(json{{"datetime_local", *date}, {"source", "exif"}});
      auto ms = stat_unix_ms(opened.st);
      if (!ms) return hc::fail(ms.error());
      return Reply::of(mtime_reply(*ms));
    }
    // Not a regular file (a folder named like an image): its own time, read without opening it.
    auto ms = opened.wrong_type ? stat_unix_ms(opened.st) : modification_unix_ms(*photo, "métadonnées fichier : ");
    if (!ms) return hc::fail(ms.error());
    return Reply::of(mtime_reply(*ms));
  });

  register_command("read_video_time", [](AppState&, const Invocation& inv) -> hc::Expected<Reply> {
    Args a(inv);
    const std::string path = a.text("path");
    auto video = check_video_path(path);
    if (!video) return hc::fail(video.error());
    // The time of the very file the guard checked: opened beneath its user folder without
    // following links, its status taken from that open (never a second look by path, which a
    // link swapped in meanwhile would answer with an outside file's time).
    auto opened = open_guarded(*video, platform::OpenKind::RegularFile);
    if (opened.moved()) return hc::fail("chemin hors des dossiers utilisateur autorisés");
    if (!opened.ok() && !opened.wrong_type) return hc::fail(std::string("métadonnées : ") + std::strerror(opened.err));
    auto ms = stat_unix_ms(opened.st);
    if (!ms) return hc::fail(ms.error());
    return Reply::of(mtime_reply(*ms));
  });
}

}  // namespace lib
