// halvorn-corvada: the desktop window where a display exists, or with --serve the same page
// over the loopback HTTP bridge for any local browser. Compiled with HC_TEST_HOOKS it is the
// test build, halvorn-corvada-test: --test-hooks installs the loopback shell's test routes and
// HC_WINDOW_SMOKE the window's smoke driver (native/tests/support_shell/).
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/run.hpp"
#include "shell/http/http_shell.hpp"
#ifdef HC_HAVE_GTK
#include "shell/gtk/gtk_shell.hpp"
#endif
#ifdef HC_TEST_HOOKS
#include "support_shell/loopback_hooks.hpp"
#ifdef HC_HAVE_GTK
#include "support_shell/window_smoke.hpp"
#endif
#endif

namespace {

constexpr const char* kUsage =
#ifdef HC_TEST_HOOKS
    "usage: halvorn-corvada [--serve [--port N] [--test-hooks]]\n"
#else
    "usage: halvorn-corvada [--serve [--port N]]\n"
#endif
    "  --port N  port on 127.0.0.1, 1 to 65535 (0 or none: any free port)\n";

// A port is decimal digits only, 0 to 65535; 0 means any free port.
bool parse_port(const char* text, int* port) {
  const std::string s = text;
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  const int v = std::stoi(s);
  if (v > 65535) return false;
  *port = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // A few malloc arenas instead of eight per core: each reserves 64 MB of address space, which
  // under an address-space limit (1.2 GB) left no room for the analysis of a 7 Mpx frame.
  mallopt(M_ARENA_MAX, 4);
  bool serve = false;
  shell::http::HttpShellOptions http;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--serve") {
      serve = true;
    } else if (a == "--port") {
      if (i + 1 >= argc || !parse_port(argv[i + 1], &http.port)) {
        std::fprintf(stderr, "halvorn-corvada: --port takes a number from 1 to 65535 (0: any free port), not \"%s\"\n%s",
                     i + 1 < argc ? argv[i + 1] : "", kUsage);
        return 2;
      }
      ++i;
#ifdef HC_TEST_HOOKS
    } else if (a == "--test-hooks") {
      http.hooks = support_shell::loopback_hooks();
#endif
    } else if (a == "--has-window") {
      // Tells scripts/run.sh whether this build has the desktop window.
#ifdef HC_HAVE_GTK
      return 0;
#else
      return 1;
#endif
    } else if (a == "--help" || a == "-h") {
      std::printf("%s", kUsage);
      return 0;
    } else {
      std::fprintf(stderr, "halvorn-corvada: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
#ifdef HC_HAVE_GTK
  if (!serve) {
#ifdef HC_TEST_HOOKS
    shell::gtk::GtkShell shell(argc, argv, support_shell::window_smoke_hooks());
#else
    shell::gtk::GtkShell shell(argc, argv);
#endif
    return lib::run(shell);
  }
#else
  if (!serve) {
    std::fprintf(stderr, "halvorn-corvada: built without the desktop window; starting --serve\n");
  }
#endif
  shell::http::HttpShell shell(http);
  return lib::run(shell);
}
