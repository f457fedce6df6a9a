// The JSON argument object of a command, read from the request text. A frame sent as a JSON list
// of numbers (analyze_sky_frame: 6.7 million numbers for 3200 x 2100) is scanned straight into
// singles, each the value the list reader would give (the text's nearest double, then the
// nearest single; an integer zero is +0). Everything else, and any text the scan does not take
// as a plain object with a plain list of numbers, goes through the JSON reader unchanged.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "backend/http_client.hpp"
#include "lib/invocation.hpp"
#include "platform/utf8.hpp"

namespace lib {

namespace {

// The argument lists read straight into singles, by command.
struct FastList {
  std::string_view command, key;
};
constexpr FastList kFastLists[] = {{"analyze_sky_frame", "frame"}};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

class Scan {
 public:
  explicit Scan(std::string_view t) : p_(t.data()), end_(t.data() + t.size()) {}

  void space() {
    while (p_ < end_ && is_space(*p_)) ++p_;
  }
  bool at(char c) const { return p_ < end_ && *p_ == c; }
  bool take(char c) {
    if (!at(c)) return false;
    ++p_;
    return true;
  }
  bool done() const { return p_ == end_; }
  const char* pos() const { return p_; }

  // One number by the JSON grammar, converted as the list reader converts it.
  bool number(float& out) {
    const char* s = p_;
    const char* q = p_;
    if (q < end_ && *q == '-') ++q;
    if (q == end_) return false;
    if (*q == '0') {
      ++q;
    } else if (*q >= '1' && *q <= '9') {
      while (q < end_ && is_digit(*q)) ++q;
    } else {
      return false;
    }
    bool integer = true;
    if (q < end_ && *q == '.') {
      integer = false;
      ++q;
      if (q == end_ || !is_digit(*q)) return false;
      while (q < end_ && is_digit(*q)) ++q;
    }
    if (q < end_ && (*q == 'e' || *q == 'E')) {
      integer = false;
      ++q;
      if (q < end_ && (*q == '+' || *q == '-')) ++q;
      if (q == end_ || !is_digit(*q)) return false;
      while (q < end_ && is_digit(*q)) ++q;
    }
    double d = 0.0;
    const auto r = std::from_chars(s, q, d);
    if (r.ec != std::errc() || r.ptr != q) return false;  // out of the double range: the reader decides
    if (integer && d == 0.0) d = 0.0;  // "-0" is the integer 0
    out = static_cast<float>(d);
    p_ = q;
    return true;
  }

  // A list of numbers, from its "[" to its "]". Room for one value per comma before the first
  // "]" is taken first, so the list is not copied as it grows.
  bool number_list(std::vector<float>& out) {
    if (!take('[')) return false;
    if (const void* close = std::memchr(p_, ']', static_cast<std::size_t>(end_ - p_))) {
      out.reserve(static_cast<std::size_t>(std::count(p_, static_cast<const char*>(close), ',')) + 1);
    }
    space();
    if (take(']')) return true;
    for (;;) {
      float v = 0.0f;
      space();
      if (!number(v)) return false;
      out.push_back(v);
      space();
      if (take(',')) continue;
      return take(']');
    }
  }

  // Moves past one JSON value without reading it (its text is then given to the JSON reader,
  // which checks it): a string, a bracketed value, or a bare word or number.
  bool skip_value() {
    if (p_ == end_) return false;
    if (*p_ == '"') return skip_string();
    if (*p_ == '[' || *p_ == '{') {
      int depth = 0;
      while (p_ < end_) {
        const char c = *p_;
        if (c == '"') {
          if (!skip_string()) return false;
          continue;
        }
        ++p_;
        if (c == '[' || c == '{') ++depth;
        if ((c == ']' || c == '}') && --depth == 0) return true;
      }
      return false;
    }
    const char* s = p_;
    while (p_ < end_ && !is_space(*p_) && *p_ != ',' && *p_ != '}' && *p_ != ']') ++p_;
    return p_ != s;
  }

  bool skip_string() {
    if (!take('"')) return false;
    while (p_ < end_) {
      const char c = *p_++;
      if (c == '"') return true;
      if (c == '\\') {
        if (p_ == end_) return false;
        ++p_;
      }
    }
    return false;
  }

 private:
  const char* p_;
  const char* end_;
};

// The object with the member `list_key` scanned into singles; false for anything else (the
// caller then reads the whole text with the JSON reader).
bool scan_object(std::string_view text, std::string_view list_key, Payload& out) {
  Scan s(text);
  s.space();
  if (!s.take('{')) return false;
  json args = json::object();
  std::vector<float> list;
  bool have_list = false;
  s.space();
  if (!s.take('}')) {
    for (;;) {
      s.space();
      const char* ks = s.pos();
      if (!s.skip_string()) return false;
      const json key = json::parse(ks, s.pos(), nullptr, false);
      if (!key.is_string()) return false;
      const std::string& name = key.get_ref<const std::string&>();
      s.space();
      if (!s.take(':')) return false;
      s.space();
      if (name == list_key) {
        if (have_list || !s.at('[') || !s.number_list(list)) return false;  // repeated or not plain
        have_list = true;
      } else {
        const char* vs = s.pos();
        if (!s.skip_value()) return false;
        json v = json::parse(vs, s.pos(), nullptr, false);
        if (v.is_discarded()) return false;
        args[name] = std::move(v);  // a repeated key keeps its last value, as the reader does
      }
      s.space();
      if (s.take(',')) continue;
      if (s.take('}')) break;
      return false;
    }
  }
  s.space();
  if (!s.done()) return false;
  out.args = std::move(args);
  if (have_list) {
    out.f32_lists.emplace_back(std::string(list_key), std::move(list));
  }
  return true;
}

}  // namespace

std::uint64_t json_tree_bytes(std::string_view text) {
  // What the reader builds on a 64-bit system, allocator overhead included: a value is 16
  // bytes (in its parent's list or map node); a list adds its vector (grown up to twice its
  // size: 16 more per element) and an object its map; a member a map node with its key; a
  // string value its own string object and its bytes (each with an allocation header).
  constexpr std::uint64_t kValue = 16, kList = 48, kElement = 16, kObject = 64, kMember = 96, kString = 80;
  std::uint64_t lists = 0, objects = 0, separators = 0, members = 0, strings = 0, string_bytes = 0;
  bool in_string = false, escaped = false;
  for (const char c : text) {
    if (in_string) {
      ++string_bytes;
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true, ++strings; break;
      case '[': ++lists; break;
      case '{': ++objects; break;
      case ',': ++separators; break;
      case ':': ++members; break;
      default: break;
    }
  }
  // Every value but the first follows a separator or opens a container; keys are not values.
  const std::uint64_t values = separators + lists + objects + 1;
  const std::uint64_t string_values = strings > members ? strings - members : 0;
  return values * (kValue + kElement) + lists * kList + objects * kObject + members * kMember +
         string_values * kString + string_bytes;
}

bool read_json_payload(std::string_view command, std::string_view text, Payload& payload, std::string* refusal) {
  payload.is_bytes = false;
  payload.f32_lists.clear();
  // Refused before anything is built: a text of brackets would otherwise cost a node per byte
  // and a reader's stack as deep as the text is long. Within the bound, what the reader builds
  // stays within a few tens of bytes per byte of text.
  if (backend::json_deeper_than(text, backend::kMaxJsonDepth)) return false;
  for (const FastList& f : kFastLists) {
    if (f.command == command && scan_object(text, f.key, payload)) return true;
  }
  payload.f32_lists.clear();
  // And tens of bytes per byte is still too much for a large body: one of empty lists or
  // objects would take tens of gigabytes. (A plain frame list, above, builds no tree.)
  const std::uint64_t tree = json_tree_bytes(text);
  if (tree > kJsonTreeFloorBytes + kJsonTreeBytesPerByte * text.size()) {
    if (refusal)
      *refusal = "corps JSON refusé : " + std::to_string(text.size()) + " octets dont la lecture prendrait " +
                 std::to_string(tree >> 20) + " Mio";
    return false;
  }
  json parsed = text.empty() ? json::object() : json::parse(text.begin(), text.end(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return false;
  payload.args = std::move(parsed);
  return true;
}

namespace {

// A request text of this size or more whose one text member is most of it (a report to save)
// has that member decoded in the text's own buffer, which then becomes the member's value: the
// JSON reader would hold the request text, its own buffer grown by doubling and the value's copy
// at once (about 4.6 times the text at its peak). What the rest of the object may be at most.
constexpr std::size_t kInPlaceFloor = 1u << 20;
constexpr std::size_t kInPlaceRest = 1u << 20;

constexpr std::size_t kNone = std::string_view::npos;

// The index after the JSON string that opens at t[i] ('"'), or kNone.
std::size_t string_end(std::string_view t, std::size_t i, bool* escaped = nullptr) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '"') return i + 1;
    if (t[i] == '\\') {
      if (escaped) *escaped = true;
      ++i;
    }
  }
  return kNone;
}

// The index after the JSON value that starts at t[i] (its form is not checked: the JSON reader
// reads it), or kNone.
std::size_t value_end(std::string_view t, std::size_t i) {
  if (i >= t.size()) return kNone;
  if (t[i] == '"') return string_end(t, i);
  if (t[i] == '{' || t[i] == '[') {
    std::size_t depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      if (c == '"') {
        i = string_end(t, i);
        if (i == kNone) return kNone;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return kNone;
  }
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && !is_space(t[i])) ++i;
  return i;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at t[i..i+4) as a number, or -1.
long hex4(std::string_view t, std::size_t i) {
  if (i + 4 > t.size()) return -1;
  long v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int d = hex_value(t[i + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

void put_utf8(char*& w, unsigned long cp) {
  if (cp < 0x80) {
    *w++ = char(cp);
  } else if (cp < 0x800) {
    *w++ = char(0xC0 | (cp >> 6));
    *w++ = char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *w++ = char(0xE0 | (cp >> 12));
    *w++ = char(0x80 | ((cp >> 6) & 0x3F));
    *w++ = char(0x80 | (cp & 0x3F));
  } else {
    *w++ = char(0xF0 | (cp >> 18));
    *w++ = char(0x80 | ((cp >> 12) & 0x3F));
    *w++ = char(0x80 | ((cp >> 6) & 0x3F));
    *w++ = char(0x80 | (cp & 0x3F));
  }
}

// Decodes the inside of a JSON string, t[from, to), to `out`, which may be t's own buffer at or
// before `from` (a decoded string is never longer than its text), and says in `written` how
// many bytes it wrote; false when the JSON reader would refuse the string (a control
// character, a bad escape, a lone surrogate, invalid UTF-8). With `out` null it only checks.
bool decode_string(std::string_view t, std::size_t from, std::size_t to, char* out, std::size_t* written) {
  char* w = out;
  std::size_t plain = from;  // start of the run of bytes without an escape
  const auto flush = [&](std::size_t end) {
    if (end == plain) return true;
    const std::string_view run = t.substr(plain, end - plain);
    if (!platform::is_valid_utf8(run)) return false;
    if (w) {
      std::memmove(w, run.data(), run.size());
      w += run.size();
    }
    return true;
  };
  char scratch[4];
  for (std::size_t i = from; i < to;) {
    const unsigned char c = static_cast<unsigned char>(t[i]);
    if (c < 0x20) return false;
    if (c != '\\') {
      ++i;
      continue;
    }
    if (!flush(i) || i + 1 >= to) return false;
    char* sink = w ? w : scratch;
    const char e = t[i + 1];
    std::size_t used = 2;
    switch (e) {
      case '"': *sink++ = '"'; break;
      case '\\': *sink++ = '\\'; break;
      case '/': *sink++ = '/'; break;
      case 'b': *sink++ = '\b'; break;
      case 'f': *sink++ = '\f'; break;
      case 'n': *sink++ = '\n'; break;
      case 'r': *sink++ = '\r'; break;
      case 't': *sink++ = '\t'; break;
      case 'u': {
        long cp = i + 6 <= to ? hex4(t, i + 2) : -1;
        if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
        used = 6;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          const long lo = i + 12 <= to && t[i + 6] == '\\' && t[i + 7] == 'u' ? hex4(t, i + 8) : -1;
          if (lo < 0xDC00 || lo > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          used = 12;
        }
        put_utf8(sink, static_cast<unsigned long>(cp));
        break;
      }
      default: return false;
    }
    if (w) w = sink;
    i += used;
    plain = i;
  }
  if (!flush(to)) return false;
  if (written) *written = w ? std::size_t(w - out) : 0;
  return true;
}

// The object's one large text member, when there is one: its key, and the span of its value
// (quotes included). Only a plain object whose keys hold no escape and appear once qualifies.
struct LargeMember {
  std::string key;
  std::size_t begin = 0, end = 0;
};

std::optional<LargeMember> large_text_member(std::string_view t) {
  std::size_t i = 0;
  const auto space = [&] {
    while (i < t.size() && is_space(t[i])) ++i;
  };
  space();
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  ++i;
  std::vector<std::string_view> keys;
  std::optional<LargeMember> best;
  for (;;) {
    space();
    if (i >= t.size() || t[i] != '"') return std::nullopt;
    bool escaped = false;
    const std::size_t key_end = string_end(t, i, &escaped);
    if (key_end == kNone || escaped) return std::nullopt;
    const std::string_view key = t.substr(i + 1, key_end - i - 2);
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) return std::nullopt;
    keys.push_back(key);
    i = key_end;
    space();
    if (i >= t.size() || t[i] != ':') return std::nullopt;
    ++i;
    space();
    const std::size_t v = i;
    i = value_end(t, i);
    if (i == kNone || i == v) return std::nullopt;
    if (t[v] == '"' && (!best || i - v > best->end - best->begin)) best = LargeMember{std::string(key), v, i};
    space();
    if (i < t.size() && t[i] == ',') {
      ++i;
      continue;
    }
    if (i >= t.size() || t[i] != '}') return std::nullopt;
    ++i;
    space();
    if (i != t.size()) return std::nullopt;
    return best;
  }
}

}  // namespace

bool take_json_payload(std::string_view command, std::string&& text, Payload& payload, std::string* refusal) {
  std::optional<LargeMember> big;
  if (text.size() >= kInPlaceFloor) big = large_text_member(text);
  if (!big || text.size() - (big->end - big->begin) > kInPlaceRest ||
      !decode_string(text, big->begin + 1, big->end - 1, nullptr, nullptr)) {
    const bool ok = read_json_payload(command, text, payload, refusal);
    std::string().swap(text);
    return ok;
  }
  // The rest of the object, read as any request text, with an empty text in the member's place.
  std::string rest;
  rest.reserve(text.size() - (big->end - big->begin) + 2);
  rest.append(text, 0, big->begin).append("\"\"").append(text, big->end, std::string::npos);
  if (!read_json_payload(command, rest, payload, refusal)) {
    std::string().swap(text);
    return false;
  }
  std::size_t n = 0;
  decode_string(text, big->begin + 1, big->end - 1, text.data(), &n);
  text.resize(n);  // the buffer keeps its capacity: shrinking it would copy the value once more
  payload.args[big->key] = json(std::move(text));
  return true;
}

}  // namespace lib
