// Argument reading: the bridge's exact texts, as a table.
#include <gtest/gtest.h>

#include "lib/args.hpp"

namespace {

using lib::json;

// Checks how command arguments and header numbers are read, down to the exact error texts.
// json_inv wraps a JSON object in an Invocation, lib::Args reads typed values from it by key, and
// a refused read throws lib::CommandError, which error_of turns into a string so that success and
// failure are compared the same way. The header tests work on plain text instead, where a bad
// number is an empty optional and not an exception.
lib::Invocation json_inv(const std::string& cmd, json args) {
  lib::Invocation inv;
  inv.command = cmd;
  inv.payload.args = std::move(args);
  return inv;
}

// Catches CommandError only: another exception type escapes and fails the test. The marker
// returned on success differs from all the error texts expected here.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const lib::CommandError& e) {
    return e.what();
  }
  return "<no error>";
}

struct Case {
  const char* kind;
  json value;
  const char* expected;  // "" when accepted
};

// "invalid type" reports the wrong kind of JSON value, "invalid value" an integer outside the
// target's range. The kind is judged before the number: 7.0 is refused as u32 although it is
// whole, while the integer 3 is accepted as f64. The range cases sit on the edges, such as
// 4294967295 accepted and 4294967296 refused for u32.
TEST(Args, ValueKindsAndTheirDescriptions) {
  const Case cases[] = {
      {"f64", 1.5, ""},
      {"f64", 3, ""},
      {"f64", "x", "invalid type: string \"x\", expected f64"},
      {"f64", true, "invalid type: boolean `true`, expected f64"},
      {"f64", json::array(), "invalid type: sequence, expected f64"},
      {"f64", json::object(), "invalid type: map, expected f64"},
      {"f32", 0.1, ""},
      {"f32", "1", "invalid type: string \"1\", expected f32"},
      {"u32", 640, ""},
      {"u32", 640.5, "invalid type: floating point `640.5`, expected u32"},
      {"u32", 7.0, "invalid type: floating point `7.0`, expected u32"},
      {"u32", -1, "invalid value: integer `-1`, expected u32"},
      {"u32", 4294967296ull, "invalid value: integer `4294967296`, expected u32"},
      {"u32", 4294967295ull, ""},
      {"u64", 18446744073709551615ull, ""},
      {"u64", -5, "invalid value: integer `-5`, expected u64"},
      {"i32", -2147483648ll, ""},
      {"i32", 2147483648ll, "invalid value: integer `2147483648`, expected i32"},
      {"i32", 3.5, "invalid type: floating point `3.5`, expected i32"},
      {"bool", false, ""},
      {"bool", 1, "invalid type: integer `1`, expected a boolean"},
      {"text", "abc", ""},
      {"text", 5, "invalid type: integer `5`, expected a string"},
      {"text", nullptr, "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    auto inv = json_inv("cmd_x", json{{"k", c.value}});
    lib::Args a(inv);
    std::string kind = c.kind;
    // The value read is dropped, since this table checks acceptance and error text only. A new
    // kind in the table needs its own branch here: an unmatched one reads nothing and comes back
    // as "<no error>".
    std::string err = error_of([&] {
      if (kind == "f64") a.f64("k");
      else if (kind == "f32") a.f32("k");
      else if (kind == "u32") a.u32("k");
      else if (kind == "u64") a.u64("k");
      else if (kind == "i32") a.i32("k");
      else if (kind == "bool") a.boolean("k");
      else if (kind == "text") a.text("k");
    });
    if (*c.expected == 0) {
      EXPECT_EQ(err, "<no error>") << kind << " " << c.value.dump();
    } else {
      EXPECT_EQ(err, std::string("invalid args `k` for command `cmd_x`: ") + c.expected) << kind << " " << c.value.dump();
    }
  }
}

// An optional reader treats a missing key and a null alike, as no value. A required reader tells
// them apart: the missing key has its own text, and null is reported as a type error.
TEST(Args, MissingKeyAndNullForOptionalAndRequired) {
  auto inv = json_inv("analyze_sky_frame", json{{"width", 4}, {"opt", nullptr}});
  lib::Args a(inv);
  EXPECT_EQ(error_of([&] { a.f32("threshold"); }), "command analyze_sky_frame missing required key threshold");
  EXPECT_FALSE(a.opt_f32("threshold").has_value());
  EXPECT_FALSE(a.opt_f32("opt").has_value());
  EXPECT_EQ(a.u32("width"), 4u);
  // A required argument given null is a value of the wrong type.
  EXPECT_EQ(error_of([&] { a.f64("opt"); }), "invalid args `opt` for command `analyze_sky_frame`: invalid type: null, expected f64");
  // any() passes null through unchanged.
  EXPECT_TRUE(a.any("opt").is_null());
  // any() accepts whatever value is there, but the key itself must exist.
  EXPECT_EQ(error_of([&] { a.any("report"); }), "command analyze_sky_frame missing required key report");
}

TEST(Args, BytesPayloadTextsBothWays) {
  lib::Invocation inv;
  inv.command = "sky_annotate";
  inv.payload.is_bytes = true;
  inv.payload.bytes = {1, 2, 3};
  lib::Args a(inv);
  EXPECT_EQ(error_of([&] { a.f64("lat"); }),
            "command sky_annotate expected a value for key lat but the IPC call used a bytes payload");
  // The optional reader fails here too: a bytes payload has no keys at all, which is not the same
  // as an optional key left out.
  EXPECT_EQ(error_of([&] { a.opt_f64("lat"); }),
            "command sky_annotate expected a value for key lat but the IPC call used a bytes payload");
  EXPECT_EQ(lib::require_bytes(inv).size(), 3u);

  // The reverse mismatch, JSON where bytes are required, has a fixed text that names neither the
  // command nor a key.
  auto j = json_inv("video_push_frame", json::object());
  EXPECT_EQ(error_of([&] { lib::require_bytes(j); }), "Corps binaire attendu (Uint8Array)");
}

// 1 and 2.5 are read, then "x" ends the read with an error that names the key but not the
// element's position. A value that is not an array is refused with "expected a sequence".
TEST(Args, ListReaderStopsAtTheFirstBadElement) {
  auto inv = json_inv("analyze_sky_frame", json{{"frame", {1, 2.5, "x", 4}}, {"obj", json::object()}});
  lib::Args a(inv);
  EXPECT_EQ(error_of([&] { a.list<float>("frame", lib::read_f32); }),
            "invalid args `frame` for command `analyze_sky_frame`: invalid type: string \"x\", expected f32");
  EXPECT_EQ(error_of([&] { a.list<float>("obj", lib::read_f32); }),
            "invalid args `obj` for command `analyze_sky_frame`: invalid type: map, expected a sequence");
  auto ok = json_inv("c", json{{"d", {1, -2, 3}}});
  lib::Args b(ok);
  EXPECT_EQ(b.list<std::int32_t>("d", lib::read_i32), (std::vector<std::int32_t>{1, -2, 3}));
}

// The JSON number is a double, so it has to be narrowed. The comparison is with 0.1f because the
// nearest single to 0.1 is not equal to the double 0.1.
TEST(Args, F32IsTheNearestSingle) {
  auto inv = json_inv("c", json{{"v", 0.1}});
  lib::Args a(inv);
  EXPECT_EQ(a.f32("v"), 0.1f);
}

TEST(Args, ClampTakesMaximumWithLowerThenMinimumWithUpper) {
  EXPECT_EQ(lib::clamp_arg(20.0, 2.0, 12.0), 12.0);
  EXPECT_EQ(lib::clamp_arg(-1.0, 2.0, 12.0), 2.0);
  // NaN shows why the order matters: the maximum with the lower bound must yield 2.0, and the
  // minimum with 12.0 then keeps it, so no NaN gets through.
  EXPECT_EQ(lib::clamp_arg(std::nan(""), 2.0, 12.0), 2.0);
  EXPECT_EQ(lib::clamp_arg(5.0f, 1.0f, 12.0f), 5.0f);
}

TEST(HeaderNumber, Grammar) {
  struct H {
    const char* text;
    std::optional<double> value;
  };
  // Digits may be missing on one side of the point but not on both, and an exponent needs digits
  // of its own. Spaces, hex, words and trailing bytes refuse the whole text. Going out of range is
  // no refusal: 1e400 becomes infinity and 1e-400 becomes zero.
  const H cases[] = {
      {"640", 640.0}, {"-12.5", -12.5}, {"+3", 3.0}, {"1e3", 1000.0}, {"2.5E-2", 0.025}, {".5", 0.5},
      {"5.", 5.0}, {"1700000000000", 1700000000000.0}, {"1e400", HUGE_VAL}, {"1e-400", 0.0},
      {"", std::nullopt}, {" 5", std::nullopt}, {"5 ", std::nullopt}, {"\t5", std::nullopt},
      {"0x10", std::nullopt}, {"inf", std::nullopt}, {"NaN", std::nullopt}, {"1e", std::nullopt},
      {"e5", std::nullopt}, {".", std::nullopt}, {"-", std::nullopt}, {"1,5", std::nullopt},
      {"5\x7f", std::nullopt}, {"5\xc3\xa9", std::nullopt}, {"1.2.3", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = lib::parse_header_number(c.text);
    EXPECT_EQ(v.has_value(), c.value.has_value()) << '"' << c.text << '"';
    if (v && c.value) {
      EXPECT_EQ(*v, *c.value) << c.text;
    }
  }
}

TEST(HeaderNumber, InfAndNanWordsOnlyWhereAsked) {
  struct H {
    const char* text;
    double value;  // NaN: a NaN is expected
  };
  const H cases[] = {{"inf", HUGE_VAL},       {"-Infinity", -HUGE_VAL}, {"+INF", HUGE_VAL}, {"iNfInItY", HUGE_VAL},
                     {"NaN", std::nan("")},   {"nan", std::nan("")},    {"-nan", std::nan("")}, {"1e999", HUGE_VAL},
                     {"2.5", 2.5}};
  for (const auto& c : cases) {
    auto v = lib::parse_header_number(c.text, lib::HeaderWords::with_inf_nan);
    ASSERT_TRUE(v.has_value()) << c.text;
    // NaN compares unequal even to itself, so EXPECT_EQ could not check these cases.
    if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(*v)) << c.text;
    } else {
      EXPECT_EQ(*v, c.value) << c.text;
    }
  }
  // The word must match in full, with at most one sign before it: "infin" is refused although it
  // begins like "infinity".
  for (const char* bad : {"infin", "nanx", "in f", " inf", "inf ", "--inf", "+-nan", "i\xc3\xa9nf", ""})
    EXPECT_FALSE(lib::parse_header_number(bad, lib::HeaderWords::with_inf_nan).has_value()) << bad;
  // Without the flag the same words are refused, so a caller has to opt in to non-finite words.
  for (const char* word : {"inf", "Infinity", "nan", "-NaN"}) EXPECT_FALSE(lib::parse_header_number(word).has_value()) << word;
}

// "quarante" is present but not a number, and gives the same empty result as "lon", which is not
// in the list. The fallback -1 differs from the expected values, so a failed lookup cannot pass as
// a match.
TEST(HeaderNumber, LookupIsCaseInsensitiveAndBadValuesAreAbsent) {
  lib::Headers h = {{"w", "640"}, {"t-unix-ms", "17e11"}, {"lat", "quarante"}};
  EXPECT_EQ(lib::header_number(h, "W").value_or(-1), 640.0);
  EXPECT_EQ(lib::header_number(h, "t-unix-ms").value_or(-1), 17e11);
  EXPECT_FALSE(lib::header_number(h, "lat").has_value());
  EXPECT_FALSE(lib::header_number(h, "lon").has_value());
}

}  // namespace
