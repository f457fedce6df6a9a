// halvorn-corvada: the desktop window where a display exists, or with --serve the same page
// over the loopback HTTP bridge for any local browser.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/run.hpp"
#include "platform/http_shell/http_shell.hpp"
#ifdef HC_HAVE_GTK
#include "platform/gtk_shell/gtk_shell.hpp"
#endif

int main(int argc, char** argv) {
  // A few malloc arenas instead of eight per core: each reserves 64 MB of address space, which
  // under an address-space limit (1.2 GB) left no room for the analysis of a 7 Mpx frame.
  mallopt(M_ARENA_MAX, 4);
  bool serve = false;
  platform::HttpShellOptions http;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--serve") {
      serve = true;
    } else if (a == "--port" && i + 1 < argc) {
      http.port = std::atoi(argv[++i]);
    } else if (a == "--test-hooks") {
      http.test_hooks = true;
    } else if (a == "--has-window") {
      // Tells scripts/run.sh whether this build has the desktop window.
#ifdef HC_HAVE_GTK
      return 0;
#else
      return 1;
#endif
    } else if (a == "--help" || a == "-h") {
      std::printf("usage: halvorn-corvada [--serve [--port N] [--test-hooks]]\n");
      return 0;
    } else {
      std::fprintf(stderr, "halvorn-corvada: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
#ifdef HC_HAVE_GTK
  if (!serve) {
    platform::GtkShell shell(argc, argv);
    return lib::run(shell);
  }
#else
  if (!serve) {
    std::fprintf(stderr, "halvorn-corvada: built without the desktop window; starting --serve\n");
  }
#endif
  platform::HttpShell shell(http);
  return lib::run(shell);
}
