// Runs the annex benches and writes the page's figures file (the path given, else standard
// output); tools/annex_figures/run.sh calls it.
#include <cstdio>
#include <exception>
#include <string>

#include "platform/atomic_write.hpp"
#include "support/annex_benches.hpp"

int main(int argc, char** argv) {
  try {
    const std::string text = test_support::annex_figures_file(test_support::annex_figures());
    if (argc < 2) {
      std::fputs(text.c_str(), stdout);
      return 0;
    }
    const auto w = platform::write_file_atomic(argv[1], text);
    if (!w) {
      std::fprintf(stderr, "annex_figures: %s\n", w.error().c_str());
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "annex_figures: %s\n", e.what());
    return 1;
  }
}
