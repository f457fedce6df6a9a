// The camera-network commands' bodies, on a copy of the client: registration (keeps the camera
// id and token), the network's configuration, a capture of an analysed image (a multipart
// form) and a free-text observation (JSON). Failures are the commands' fixed texts; a service
// text echoed into one of them has the stored token masked.
#pragma once
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/backend_client.hpp"
#include "backend/http_client.hpp"
#include "platform/expected.hpp"

namespace backend {

inline constexpr const char* kRegisterPath = "/api/dovrenet/cameras/register";
inline constexpr const char* kConfigPath = "/api/dovrenet/config";
inline constexpr const char* kCapturePath = "/api/dovrenet/capture";
inline constexpr const char* kObservationPath = "/api/observations";
inline constexpr const char* kCameraType = "desktop_cuda_corvada";
inline constexpr const char* kNotRegisteredText = "Not registered. Call register first.";
inline constexpr const char* kNoPositionText = "No position: a capture is never shared without lat and lon.";
inline constexpr const char* kTokenMask = "***";

struct RegisterResponse {
  std::string camera_id;
  std::string camera_token;
};

// An object {camera_id, camera_token} (both texts; other keys ignored; a key given twice
// refused) or an array of exactly two texts, id first; a token that holds a byte 0 to 8,
// 10 to 31 or 127 cannot go into a header and is refused too. The error is kDecodeErrorText.
hc::Expected<RegisterResponse> read_register_response(std::string_view body);

struct Resp {
  std::string status;
  bool detection = false;  // present and not null
};
// An object with a text `status` (`frame`, `detection` optional, other keys ignored) or an
// array of its three values in that order; none otherwise.
std::optional<Resp> read_resp(std::string_view body);

// The eleven parts of a capture, in order.
std::vector<FormPart> capture_form(const std::string& camera_id, const std::string& camera_token, double lat,
                                   double lon, float score, std::size_t detection_count);
// The registration and observation bodies, keys in their order.
std::string register_request_text(const std::string& hardware, double lat, double lon);
std::string observation_request_text(const std::string& description, double lat, double lon,
                                     std::optional<double> sky_ra, std::optional<double> sky_dec);

// `text` with every occurrence of `token` replaced by kTokenMask (an empty token masks nothing).
std::string mask_token(std::string text, const std::string& token);

// The answers: the camera id; the configuration as the service sent it; "capture: <status>
// detection: <true|false>"; "submitted".
hc::Expected<std::string> register_with_halvorn(const BackendClient& c, const std::string& hardware, double lat,
                                                double lon);
hc::Expected<nlohmann::json> get_halvorn_config(const BackendClient& c);
hc::Expected<std::string> submit_detection_to_backend(const BackendClient& c, float score, std::size_t detection_count,
                                                      std::optional<double> lat, std::optional<double> lon);
hc::Expected<std::string> submit_observation_to_backend(const BackendClient& c, const std::string& description,
                                                        double lat, double lon, std::optional<double> sky_ra,
                                                        std::optional<double> sky_dec);

}  // namespace backend
