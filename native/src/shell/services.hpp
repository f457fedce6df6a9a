// Rules of the shell services that both shells share: which addresses the URL opener hands to
// the browser, where the page may write text files (the path a save dialog has just returned,
// or below the application's data folder), the private data folder itself, and the origin test
// of requests that reach the in-window bridge.
#pragma once
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.hpp"

namespace shell {

// True for an absolute http: or https: address with a host (scheme compared without case),
// without white space or control characters.
bool url_opener_allows(std::string_view url);

// "scheme://host[:port]" of an absolute URI, scheme and host in lower case; "" when the text
// has no scheme or no host.
std::string origin_of(std::string_view uri);

// What the in-window bridge knows of one request: the URI it asks for, the Origin header it
// carries (empty when absent) and the address of the page in the web view's main frame.
struct BridgeRequest {
  std::string request_uri;
  std::string origin_header;
  std::string main_frame_uri;
};

// Accepted only when the request, the main frame's page and (when present) the Origin header
// all belong to the application's own origin `app_origin`.
bool bridge_request_allowed(const BridgeRequest& req, const std::string& app_origin);

// The operating system's name as uname reports it ("Linux"); "" when it cannot be read.
std::string system_name();

// $XDG_DATA_HOME/<identifier>, else $HOME/.local/share/<identifier>; "" without either.
std::string app_data_dir(const std::string& identifier);

// Creates the folder and its parents; the folder itself gets mode 0700.
hc::Expected<void> ensure_private_dir(const std::string& dir);

// The path the save dialog has just returned, writable once; a later dialog's path replaces it.
class WriteGrants {
 public:
  void grant(const std::string& path);
  // A cancelled save dialog leaves nothing writable.
  void clear();
  // True, and the grant is spent, when `path` was granted.
  bool take(const std::string& path);

 private:
  std::mutex mutex_;
  std::vector<std::string> paths_;
};

inline constexpr const char* kWriteNeedsAbsoluteText = "écriture refusée : chemin absolu attendu";
inline constexpr const char* kWriteNotChosenText =
    "écriture refusée : l'emplacement doit être choisi dans la boîte d'enregistrement";

// Writes `text` whole to `path` when the save dialog has just granted that path or when the
// path lies below `data_dir` (compared in canonical form; its folder must exist). The folder
// judged is opened without following any link and the file is written relative to it, beside
// its target and renamed over it: a folder swapped for a link meanwhile is refused, and a
// failure leaves no half-written file.
// Failures: the two refusal texts above, or "écriture : " and the system's message.
hc::Expected<void> write_text_file(const std::string& path, std::string_view text, WriteGrants& grants,
                                   const std::string& data_dir);

// Writes a whole file through a temporary file in the same folder and a rename.
hc::Expected<void> write_file_whole(const std::string& path, std::string_view bytes);

}  // namespace shell
