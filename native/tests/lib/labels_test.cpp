// Every class and verdict sentence lib writes, for every kind (with sample numbers, singular and
// plural), has its English twin in the page's language layer, src/lang-en.js, read as text: a
// fixed entry keyed by the exact sentence, or one of its patterns with numbers matching it
// whole. A sentence reworded in lib loses its twin and fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib/labels.hpp"

namespace {

// The quoted keys (a string literal followed by ':') and the patterns (a regular-expression
// literal that opens a [pattern, sentence] pair) of a script, found by a small scan that knows
// its comments, strings and regular expressions; the expressions the script's code uses
// elsewhere (a replace of blanks) are no twins.
struct Twins {
  std::set<std::string> keys;
  std::vector<std::regex> patterns;
};

Twins read_twins(const std::string& js) {
  Twins t;
  const std::size_t n = js.size();
  auto after_blanks = [&](std::size_t i) {
    while (i < n && std::isspace(static_cast<unsigned char>(js[i]))) ++i;
    return i;
  };
  char last = '\0';  // the last character outside blanks, strings and comments
  for (std::size_t i = 0; i < n;) {
    const char c = js[i];
    if (c == '/' && i + 1 < n && js[i + 1] == '/') {
      while (i < n && js[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < n && js[i + 1] == '*') {
      const std::size_t end = js.find("*/", i + 2);
      i = end == std::string::npos ? n : end + 2;
    } else if (c == '\'' || c == '"' || c == '`') {
      std::string text;
      std::size_t j = i + 1;
      for (; j < n && js[j] != c; ++j) {
        if (js[j] == '\\' && j + 1 < n) {
          ++j;
          const char e = js[j];
          text += e == 'n' ? '\n' : e == 't' ? '\t' : e;
        } else {
          text += js[j];
        }
      }
      i = j + 1;
      if (c != '`' && i < n && js[after_blanks(i)] == ':') t.keys.insert(text);
      last = c;
    } else if (c == '/' && std::string_view("[(,=:").find(last) != std::string_view::npos) {
      const bool pair = last == '[';
      std::string body;
      std::size_t j = i + 1;
      bool in_class = false;
      for (; j < n && (in_class || js[j] != '/'); ++j) {
        if (js[j] == '\\' && j + 1 < n) body += js[j++];
        else if (js[j] == '[') in_class = true;
        else if (js[j] == ']') in_class = false;
        body += js[j];
      }
      i = j + 1;
      while (i < n && std::isalpha(static_cast<unsigned char>(js[i]))) ++i;  // flags
      try {
        if (pair) t.patterns.emplace_back(body, std::regex::ECMAScript);
      } catch (const std::regex_error&) {
        // A pattern this scan cannot compile matches nothing here.
      }
      last = '/';
    } else {
      if (!std::isspace(static_cast<unsigned char>(c))) last = c;
      ++i;
    }
  }
  return t;
}

bool has_twin(const Twins& t, const std::string& s) {
  if (t.keys.count(s)) return true;
  return std::any_of(t.patterns.begin(), t.patterns.end(), [&](const std::regex& re) { return std::regex_search(s, re); });
}

// Every kind of an enumeration, in order: the sentence writer gives "" past the last one.
template <class Kind, class Write>
void each_kind(std::vector<std::string>& out, Write write) {
  for (int i = 0;; ++i) {
    const std::string s = write(static_cast<Kind>(i));
    if (s.empty()) break;
    out.push_back(s);
  }
}

std::vector<std::string> every_sentence() {
  std::vector<std::string> out;
  each_kind<pipeline::SourceKind>(out, [](pipeline::SourceKind k) { return lib::source_label(k); });
  for (float k_sigma : {5.0f, 4.5f, 12.25f})
    for (std::uint64_t count : {1u, 2u, 42u})
      each_kind<pipeline::VerdictKind>(out, [&](pipeline::VerdictKind k) {
        return lib::verdict_label(pipeline::Verdict{"", k, count, k_sigma});
      });
  for (const char* gpu_error : {"mémoire hôte insuffisante", "alloc b: out of memory"})
    for (double pct : {1.04, 2.46, 100.0})
      each_kind<pipeline::NoteKind>(out, [&](pipeline::NoteKind k) {
        return lib::note_text(pipeline::VerdictNote{k, gpu_error, pct});
      });
  for (float hz : {1.5f, 0.25f, 12.0f})
    each_kind<video::EventKind>(out, [&](video::EventKind k) { return lib::event_label(k, hz); });
  each_kind<solve::HorizonOutcome>(out, [](solve::HorizonOutcome o) { return lib::horizon_detail(o); });
  each_kind<solve::DriftOutcome>(out, [](solve::DriftOutcome o) { return lib::drift_detail(o); });
  each_kind<solve::BodiesOutcome>(out, [](solve::BodiesOutcome o) { return lib::bodies_detail(o); });
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The frame verdict's sentences have no twin in the language layer: the page writes the
// English verdict from its code and the counts. Listed here word for word, so that they too
// cannot change unseen; one that gains a twin leaves the list.
bool without_twin_today(const std::string& s) {
  static const std::regex verdict(
      "^(Aucun signal exploitable au-dessus de [0-9]+\\.[0-9]σ"
      "|1 signal à revoir — morphologie inhabituelle, vérification manuelle requise"
      "|[0-9]+ signaux à revoir — morphologie inhabituelle, vérification manuelle requise"
      "|Objet connu probable — 1 traînée type satellite/avion"
      "|Objet connu probable — [0-9]+ traînées type satellite/avion"
      "|Champ stellaire — 1 source ponctuelle, rien d'inhabituel"
      "|Champ stellaire — [0-9]+ sources ponctuelles, rien d'inhabituel"
      "|Bruit probable — signaux non exploitables)$");
  return std::regex_search(s, verdict);
}

TEST(Labels, EverySentenceHasItsEnglishTwin) {
  std::ifstream in(HC_SOURCE_DIR "/src/lang-en.js", std::ios::binary);
  ASSERT_TRUE(in) << "cannot read " HC_SOURCE_DIR "/src/lang-en.js";
  std::stringstream text;
  text << in.rdbuf();
  const Twins twins = read_twins(text.str());
  ASSERT_GT(twins.keys.size(), 50u);
  ASSERT_GT(twins.patterns.size(), 5u);
  const std::vector<std::string> sentences = every_sentence();
  EXPECT_GT(sentences.size(), 40u);
  for (const std::string& s : sentences) {
    if (without_twin_today(s)) EXPECT_FALSE(has_twin(twins, s)) << "now translated, leave the list: " << s;
    else EXPECT_TRUE(has_twin(twins, s)) << "no English twin in src/lang-en.js: " << s;
  }
}

// The scan itself, on a small script: keys, values, comments and the two kinds of literal.
TEST(Labels, TheScanFindsKeysAndPatterns) {
  const Twins t = read_twins(
      "// 'not': a comment\n"
      "window.T = { 'l\\'un': 'one', \"deux — 2\": 'two', /* 'x': 3 */ };\n"
      "export const P = [[/^(\\d+) signaux$/, '$1 signals'], [/^a \\/ b [/]$/s, 'c']];\n"
      "const squeeze = (s) => s.replace(/\\s+/g, ' ').split(/,/);\n");
  EXPECT_EQ(t.keys, (std::set<std::string>{"l'un", "deux — 2"}));
  ASSERT_EQ(t.patterns.size(), 2u);
  EXPECT_TRUE(has_twin(t, "12 signaux"));
  EXPECT_FALSE(has_twin(t, "12 signaux !"));
  EXPECT_TRUE(has_twin(t, "a / b /"));
  EXPECT_FALSE(has_twin(t, "one"));
}

}  // namespace
