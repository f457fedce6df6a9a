// The in-window bridge's request checks (own origin, own page in the main frame) and the URL
// opener's scheme rule.
#include <gtest/gtest.h>

#include "shell/services.hpp"

namespace {

// Written as origin_of returns an origin: lower case, with no slash at the end.
constexpr const char* kApp = "corvada://localhost";

TEST(BridgeRequest, OnlyTheAppsOwnOriginInTheMainFrame) {
  struct Row {
    const char* request;
    const char* origin_header;
    const char* main_frame;
    bool allowed;
  };
  // Scheme and host compare without regard to case, and the path, query and fragment do not
  // matter. An empty Origin header is accepted, but an empty main frame is not. The host must
  // match whole: localhost.evil begins with the right text and is still refused, as is an Origin
  // that adds a port.
  const Row rows[] = {
      {"corvada://localhost/ipc/radiant_status", "", "corvada://localhost/index.html", true},
      {"corvada://localhost/ipc/radiant_status", "corvada://localhost", "corvada://localhost/index.html", true},
      {"corvada://localhost/asset?path=/x.mp4", "", "corvada://localhost/index.html#video", true},
      {"CORVADA://LOCALHOST/shell/version", "", "corvada://localhost/", true},
      // A foreign page in the main frame, or a foreign Origin, is refused.
      {"corvada://localhost/ipc/radiant_status", "", "https://evil.example/", false},
      {"corvada://localhost/ipc/radiant_status", "https://evil.example", "corvada://localhost/index.html", false},
      {"corvada://localhost/ipc/radiant_status", "null", "corvada://localhost/index.html", false},
      {"corvada://localhost/ipc/radiant_status", "corvada://localhost:8080", "corvada://localhost/index.html", false},
      {"corvada://localhost/ipc/radiant_status", "", "about:blank", false},
      {"corvada://localhost/ipc/radiant_status", "", "", false},
      {"corvada://localhost.evil/ipc/x", "", "corvada://localhost/index.html", false},
      {"corvada://other/ipc/x", "", "corvada://localhost/index.html", false},
      {"corvada://localhost/ipc/x", "", "corvada://user@evil/index.html", false},
  };
  for (const auto& r : rows) {
    shell::BridgeRequest req{r.request, r.origin_header, r.main_frame};
    EXPECT_EQ(shell::bridge_request_allowed(req, kApp), r.allowed) << r.request << " | " << r.origin_header << " | " << r.main_frame;
  }
  // An empty app origin allows no request. Since origin_of returns an empty string for addresses
  // without an origin, two empty strings must not count as a match.
  EXPECT_FALSE(shell::bridge_request_allowed({"corvada://localhost/ipc/x", "", "corvada://localhost/"}, ""));
}

TEST(Origin, OfUris) {
  // Path, query and fragment are cut off. The following cases lower the case of scheme and host,
  // keep a port and drop the user part.
  EXPECT_EQ(shell::origin_of("corvada://localhost/index.html?x#y"), "corvada://localhost");
  EXPECT_EQ(shell::origin_of("HTTP://Example.ORG:8080/a"), "http://example.org:8080");
  EXPECT_EQ(shell::origin_of("https://user:pw@host/x"), "https://host");
  // From here on there is no usable origin and the result is empty: no authority, no scheme, an
  // empty host, and a scheme that starts with a digit.
  EXPECT_EQ(shell::origin_of("about:blank"), "");
  EXPECT_EQ(shell::origin_of("//host/x"), "");
  EXPECT_EQ(shell::origin_of("file:///etc/passwd"), "");
  EXPECT_EQ(shell::origin_of("1x://host"), "");
}

TEST(UrlOpener, HttpAndHttpsOnly) {
  struct Row {
    const char* url;
    bool allowed;
  };
  // The right scheme is not enough. An address without a host is refused, and so is one with a
  // space or a line break in it, even at the very end.
  const Row rows[] = {
      {"https://www.openstreetmap.org/?mlat=44.03000&mlon=3.36000#map=9/44.030/3.360", true},
      {"http://example.org", true},
      {"HTTPS://EXAMPLE.ORG/corvada", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,<p>x</p>", false},
      {"corvada://localhost/index.html", false},
      {"mailto:a@b.c", false},
      {"ftp://example.org/", false},
      {"https://", false},
      {"https:///path", false},
      {"https://exa mple.org/", false},
      {"https://example.org/\n", false},
      {"", false},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the printed address tells which row
  // failed.
  for (const auto& r : rows) EXPECT_EQ(shell::url_opener_allows(r.url), r.allowed) << r.url;
}

}  // namespace
