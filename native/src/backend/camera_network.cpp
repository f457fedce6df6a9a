/*
 * Carries out the exchanges with the camera network: builds the request bodies, sends them through
 * the shared client and interprets the replies. register_with_halvorn stores the id and token that
 * submit_detection_to_backend needs, so it has to succeed first. The configuration request sends
 * the token when there is one, while an observation carries no credentials. Refusal bodies, the
 * configuration and the capture status are masked before they are returned.
 */
#include "backend/camera_network.hpp"

#include <algorithm>
#include <set>

namespace backend {

namespace {

// The unsigned cast matters: where char is signed, bytes from 128 up would be negative and count
// as control characters. Tab is let through, and so is an empty token.
bool header_safe_token(std::string_view t) {
  return std::none_of(t.begin(), t.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 32 && c != '\t') || c == 127;
  });
}

// Masks the token in every text of a JSON value, keys included.
void mask_json(nlohmann::json& v, const std::string& token) {
  if (v.is_string()) {
    v = mask_token(v.get<std::string>(), token);
  } else if (v.is_array()) {
    for (auto& e : v) mask_json(e, token);
  } else if (v.is_object()) {
    // Keys of a JSON object cannot be renamed in place, so a new object is filled and swapped in.
    // If two keys become equal once masked, the later one's value stays.
    nlohmann::json out = nlohmann::json::object();
    for (auto& [k, e] : v.items()) {
      mask_json(e, token);
      out[mask_token(k, token)] = std::move(e);
    }
    v = std::move(out);
  }
}

}  // namespace

std::string mask_token(std::string text, const std::string& token) {
  // An empty token is found at every position, so the loop below would insert masks without end.
  if (token.empty()) return text;
  // The search resumes after the inserted mask: with the token "*", "a*b" becomes "a***b" and the
  // new asterisks are not matched again.
  for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + std::string_view(kTokenMask).size()))
    text.replace(at, token.size(), kTokenMask);
  return text;
}

hc::Expected<RegisterResponse> read_register_response(std::string_view body) {
  // Depth is measured on the raw text, before any tree is built from it.
  if (json_deeper_than(body, kMaxJsonDepth)) return hc::fail(kDecodeErrorText);
  // nlohmann keeps one of two equal keys silently: the parser's callback sees both.
  bool repeated = false;
  // Only the outermost object's keys arrive at depth 1, so a repeat inside a nested object is
  // tolerated, while any repeated outer key refuses the reply, even one that is not read below.
  std::set<std::string> top_keys;
  const auto v = nlohmann::json::parse(
      body,
      [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        if (event == nlohmann::json::parse_event_t::key && depth == 1 && !top_keys.insert(parsed.get<std::string>()).second)
          repeated = true;
        return true;
      },
      false);
  // The last argument of parse turns exceptions off, so malformed text shows up here as a
  // discarded value.
  if (v.is_discarded() || repeated) return hc::fail(kDecodeErrorText);
  RegisterResponse r;
  if (v.is_object()) {
    const auto id = v.find("camera_id");
    const auto token = v.find("camera_token");
    if (id == v.end() || token == v.end() || !id->is_string() || !token->is_string()) return hc::fail(kDecodeErrorText);
    r = {id->get<std::string>(), token->get<std::string>()};
  } else if (v.is_array() && v.size() == 2 && v[0].is_string() && v[1].is_string()) {
    r = {v[0].get<std::string>(), v[1].get<std::string>()};
  } else {
    return hc::fail(kDecodeErrorText);
  }
  // CR or LF would add header lines after "Bearer ".
  if (!header_safe_token(r.camera_token)) return hc::fail(kDecodeErrorText);
  return r;
}

std::optional<Resp> read_resp(std::string_view body) {
  const auto v = decode_json(body);
  if (!v) return std::nullopt;
  if (v->is_object()) {
    const auto status = v->find("status");
    if (status == v->end() || !status->is_string()) return std::nullopt;
    const auto detection = v->find("detection");
    // A missing detection and a null one both give false; any other value, even false or an empty
    // object, gives true.
    return Resp{status->get<std::string>(), detection != v->end() && !detection->is_null()};
  }
  // The middle value is not looked at: ["ok", null, {}] reads as status "ok" with a detection.
  if (v->is_array() && v->size() == 3 && (*v)[0].is_string())
    return Resp{(*v)[0].get<std::string>(), !(*v)[2].is_null()};
  return std::nullopt;
}

std::vector<FormPart> capture_form(const std::string& camera_id, const std::string& camera_token, double lat,
                                   double lon, float score, std::size_t detection_count) {
  // Derived from the count alone, with no upper limit: 5 detections give 0.5 and 25 give 2.5.
  const float object_size = static_cast<float>(detection_count) * 0.1f;
  return {
      {"camera_id", camera_id},
      {"camera_token", camera_token},
      {"latitude", decimal_text(lat)},
      {"longitude", decimal_text(lon)},
      {"motion_score", decimal_text(score)},
      {"light_score", "0.5"},
      {"object_size", decimal_text(object_size)},
      {"duration_seconds", "1.0"},
      {"sky_condition", "clear"},
      {"frames_seen", "1"},
      {"label", "desktop_cuda_anomaly"},
  };
}

std::string register_request_text(const std::string& hardware, double lat, double lon) {
  // ordered_json keeps the keys as inserted; the plain json type would sort them by name.
  nlohmann::ordered_json body;
  body["label"] = hardware;
  body["latitude"] = lat;
  body["longitude"] = lon;
  body["camera_type"] = kCameraType;
  return json_body_text(body);
}

std::string observation_request_text(const std::string& description, double lat, double lon,
                                     std::optional<double> sky_ra, std::optional<double> sky_dec) {
  nlohmann::ordered_json body;
  body["description"] = description;
  body["latitude"] = lat;
  body["longitude"] = lon;
  // A missing coordinate is sent as null, so the key is present either way; each of the two is
  // decided on its own.
  body["sky_ra"] = sky_ra ? nlohmann::ordered_json(*sky_ra) : nlohmann::ordered_json(nullptr);
  body["sky_dec"] = sky_dec ? nlohmann::ordered_json(*sky_dec) : nlohmann::ordered_json(nullptr);
  body["source"] = "desktop_corvada";
  return json_body_text(body);
}

hc::Expected<std::string> register_with_halvorn(const BackendClient& c, const std::string& hardware, double lat,
                                                double lon) {
  // A registration never carries the Authorization header.
  const HttpResponse r = http_post_json(*c.client, c.url(kRegisterPath), register_request_text(hardware, lat, lon), {},
                                        BodyRead::Always);
  // Status 0 is handled first because a reply can have a status and still not count as answered,
  // when its body could not be read; those cases are dealt with further down.
  if (r.status == 0) return hc::fail("register request failed: " + failure_text(r));
  if (!r.success_status()) {
    const std::string text = r.answered() ? body_text(r) : std::string();  // unreadable counts as empty
    // This is the token of an earlier registration, if there was one; otherwise the empty string
    // leaves the text as it is.
    const std::string masked = mask_token(text, c.camera_token_value().value_or(""));
    // A redirect is not the service's refusal, and its body is rarely a text: its status says
    // what happened (the registration is never posted again elsewhere).
    if (r.status >= 300 && r.status < 400)
      return hc::fail("register failed: " + status_line(r.status) + (masked.empty() ? "" : " - " + masked));
    return hc::fail("register failed: " + masked);
  }
  if (!r.answered()) return hc::fail(failure_text(r));
  auto pair = read_register_response(r.body);
  if (!pair) return hc::fail(pair.error());
  // Stored only once the reply has passed all checks, so a failed registration leaves the former
  // credentials in place. The id is copied here because it is also the return value.
  c.set_credentials(pair->camera_id, std::move(pair->camera_token));
  return std::move(pair->camera_id);
}

hc::Expected<nlohmann::json> get_halvorn_config(const BackendClient& c) {
  const HttpResponse r = http_get(*c.client, c.url(kConfigPath), c.auth_header(), BodyRead::Always);
  if (!r.answered()) return hc::fail(failure_text(r));
  auto v = decode_json(r.body);
  if (!v) return hc::fail(v.error());
  // The request carried the token, so a reply that echoes it must not bring it to the caller.
  mask_json(*v, c.camera_token_value().value_or(""));
  return std::move(*v);
}

hc::Expected<std::string> submit_detection_to_backend(const BackendClient& c, float score, std::size_t detection_count,
                                                      std::optional<double> lat, std::optional<double> lon) {
  // Both the registration and the position are checked before anything is sent.
  const auto id = c.camera_id_value();
  if (!id) return hc::fail(kNotRegisteredText);
  // Read once, so the form and the masking use the same token even if another copy of the client
  // registers meanwhile.
  const std::string token = c.camera_token_value().value_or("");
  // A shared position is never invented: no 0, 0 in place of a missing one.
  if (!lat || !lon) return hc::fail(kNoPositionText);
  const HttpResponse r =
      http_post_form(*c.client, c.url(kCapturePath), capture_form(*id, token, *lat, *lon, score, detection_count), {},
                     BodyRead::Always);
  if (r.status == 0) return hc::fail("submit failed: " + failure_text(r));
  if (!r.success_status()) {
    const std::string text = r.answered() ? body_text(r) : std::string();
    return hc::fail("backend rejected: " + status_line(r.status) + " - " + mask_token(text, token));
  }
  // A success status alone means the capture was accepted: an unreadable or unexpected body does
  // not fail the call but reports "capture: ok detection: false".
  const auto resp = r.answered() ? read_resp(r.body) : std::nullopt;
  const Resp got = resp.value_or(Resp{"ok", false});
  return "capture: " + mask_token(got.status, token) + " detection: " + (got.detection ? "true" : "false");
}

hc::Expected<std::string> submit_observation_to_backend(const BackendClient& c, const std::string& description,
                                                        double lat, double lon, std::optional<double> sky_ra,
                                                        std::optional<double> sky_dec) {
  // The body is not asked for, since the status alone decides the result; a refusal therefore
  // reports only its status line.
  const HttpResponse r = http_post_json(*c.client, c.url(kObservationPath),
                                        observation_request_text(description, lat, lon, sky_ra, sky_dec), {},
                                        BodyRead::None);
  if (!r.answered()) return hc::fail(failure_text(r));
  if (!r.success_status()) return hc::fail(status_line(r.status));
  return std::string("submitted");
}

}  // namespace backend
