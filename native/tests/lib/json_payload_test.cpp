// Reading a command's JSON arguments from the request text: the frame of analyze_sky_frame is
// scanned straight into singles, with the same values, arguments and error texts as the JSON
// reader followed by the list reader; documents the scan does not take fall back to the reader.
#include <gtest/gtest.h>
#include <malloc.h>

#include <bit>
#include <charconv>
#include <cmath>

#include "lib/args.hpp"
#include "pipeline/pipeline.hpp"
#include "support/dispatch_call.hpp"

namespace {

using lib::json;

struct Read {
  bool ok = false;
  bool scanned = false;  // the frame came from the scan, not from a JSON tree
  json args;             // the arguments other than the frame
  std::vector<std::uint32_t> frame_bits;
  std::string frame_error;  // the list reader's text when the frame is refused
};

Read outcome(const lib::Invocation& inv) {
  Read r;
  r.ok = true;
  r.scanned = !inv.payload.f32_lists.empty();
  r.args = inv.payload.args;
  r.args.erase("frame");
  lib::Args a(inv);
  try {
    for (float v : a.f32_list("frame")) r.frame_bits.push_back(std::bit_cast<std::uint32_t>(v));
  } catch (const lib::CommandError& e) {
    r.frame_error = e.what();
  }
  return r;
}

Read through_payload_reader(const std::string& text) {
  lib::Invocation inv;
  inv.command = "analyze_sky_frame";
  if (!lib::read_json_payload(inv.command, text, inv.payload)) return Read{};
  return outcome(inv);
}

// What the bridge did before: the whole text through the JSON reader, then the list reader.
Read through_json_tree(const std::string& text) {
  lib::Invocation inv;
  inv.command = "analyze_sky_frame";
  json parsed = text.empty() ? json::object() : json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return Read{};
  inv.payload.args = std::move(parsed);
  return outcome(inv);
}

void expect_same(const std::string& text, bool scanned) {
  const Read fast = through_payload_reader(text), tree = through_json_tree(text);
  EXPECT_EQ(fast.ok, tree.ok) << text;
  EXPECT_EQ(fast.scanned, scanned) << text;
  EXPECT_EQ(fast.args, tree.args) << text;
  EXPECT_EQ(fast.frame_bits, tree.frame_bits) << text;
  EXPECT_EQ(fast.frame_error, tree.frame_error) << text;
}

TEST(JsonPayload, EveryNumberGivesTheSingleOfTheListReader) {
  const char* numbers[] = {
      "0", "-0", "0.0", "-0.0", "0e5", "-0e-5", "1", "-1", "0.1", "0.10000000149011612", "0.30000001192092896",
      "16777217", "16777216.000000001", "33554435", "1E5", "1e+5", "2.5e-3", "-7.25E-2",
      "3.4028235e38", "3.4028236e38", "3.40282357e38", "1e39", "-1e39", "1e308", "1.7976931348623157e308",
      "1e-38", "1.17549435e-38", "1e-45", "1.4e-45", "7.006492321624085e-46", "7.006492321624087e-46",
      "1e-300", "4.9e-324", "18446744073709551615", "18446744073709551616", "-9223372036854775808",
      "-9223372036854775809", "123456789012345678901234567890", "0.000000000000000000000000000001",
      "1e400", "-1e400", "1e-400", "-1e-400",  // beyond the double range: read by the JSON reader
  };
  for (const char* n : numbers) {
    const std::string text = std::string("{\"frame\":[") + n + "],\"width\":1,\"height\":1,\"threshold\":5}";
    const bool in_double_range = std::string(n).find("e400") == std::string::npos &&
                                 std::string(n).find("e-400") == std::string::npos;
    expect_same(text, in_double_range);
  }
}

TEST(JsonPayload, DocumentsReadAsTheJsonReaderReadsThem) {
  struct C {
    const char* text;
    bool scanned;
  } cases[] = {
      {R"({"frame":[0.25,1,-2e-3],"width":3,"height":1,"threshold":5})", true},
      {" \t\r\n{ \"threshold\" : 5 ,\n \"frame\" : [ 1 , 2 ,3 ] , \"width\":3,\"height\":1 } \n", true},
      {R"({"frame":[],"width":0,"height":0,"threshold":5})", true},
      {R"({"note":"a]}\"{[,","nested":{"frame":[1,{"x":"]"}]},"frame":[4],"list":[[1],[2,[3]]]})", true},
      {R"({"fr\u0061me":[7,8]})", true},            // an escaped key is still the frame
      {R"({"width":1,"width":2,"frame":[1]})", true},  // a repeated key keeps its last value
      {R"({"frame":[1],"frame":[2,3]})", false},     // a repeated frame: the reader's last value
      {R"({"frame":["1",2]})", false},               // an element that is not a number: the reader's text
      {R"({"frame":[1,true]})", false},
      {R"({"frame":[1,null]})", false},
      {R"({"frame":[[1],2]})", false},
      {R"({"frame":{"a":1}})", false},
      {R"({"frame":"x"})", false},
      {R"({"width":1})", false},                     // no frame: the missing-key text
      {"", false},
      {"\xEF\xBB\xBF{\"frame\":[1]}", false},        // a byte-order mark, which the reader skips
      // Not JSON objects: refused by both.
      {"   ", false}, {"[]", false}, {"{", false}, {"{\"frame\":[1,]}", false}, {"{\"frame\":[,1]}", false},
      {"{\"frame\":[1 2]}", false}, {"{\"frame\":[01]}", false}, {"{\"frame\":[1.]}", false},
      {"{\"frame\":[.5]}", false}, {"{\"frame\":[+1]}", false}, {"{\"frame\":[-]}", false},
      {"{\"frame\":[1e]}", false}, {"{\"frame\":[NaN]}", false}, {"{\"frame\":[Infinity]}", false},
      {"{\"frame\":[1]} x", false}, {"{\"frame\":[1]}}", false}, {"{\"frame\":[1]", false},
      {"{\"frame\":[1],}", false}, {"{frame:[1]}", false}, {"{\"frame\" [1]}", false},
      {"{\"a\":tru,\"frame\":[1]}", false}, {"{\"a\":\"\x01\",\"frame\":[1]}", false},
  };
  for (const auto& c : cases) expect_same(c.text, c.scanned);
}

TEST(JsonPayload, OtherCommandsKeepTheirListsInTheTree) {
  lib::Payload p;
  ASSERT_TRUE(lib::read_json_payload("sky_annotate", R"({"frame":[1,2],"points":[[1,2,3]]})", p));
  EXPECT_TRUE(p.f32_lists.empty());
  EXPECT_EQ(p.args, json::parse(R"({"frame":[1,2],"points":[[1,2,3]]})"));
}

TEST(JsonPayload, SkyFrameCommandAnswersAsFromTheTree) {
  const std::uint64_t w = 320, h = 210;
  const std::vector<float> sky = pipeline::generate_demo_sky(w, h, "satellite");
  std::string text = "{\"threshold\":4,\"frame\":[";
  char buf[64];
  for (std::size_t i = 0; i < sky.size(); ++i) {
    if (i) text += ',';
    text.append(buf, std::to_chars(buf, buf + sizeof buf, static_cast<double>(sky[i])).ptr);  // as a page sends singles
  }
  text += "],\"width\":320,\"height\":210}";
  auto state = test_support::fresh_state();
  lib::Invocation scanned;
  scanned.command = "analyze_sky_frame";
  ASSERT_TRUE(lib::read_json_payload(scanned.command, text, scanned.payload));
  ASSERT_EQ(scanned.payload.f32_lists.size(), 1u);
  const lib::Outcome a = test_support::dispatch(*state, std::move(scanned));
  const lib::Outcome b = test_support::call(*state, "analyze_sky_frame", json::parse(text));
  ASSERT_TRUE(a.ok) << a.error;
  ASSERT_TRUE(b.ok) << b.error;
  EXPECT_EQ(a.reply.value, b.reply.value);
  EXPECT_GT(a.reply.value[1].get<int>(), 0);

  // A frame of the wrong length is refused with the command's text, as from the tree.
  const std::string short_text = R"({"frame":[0.5,0.5,0.5],"width":2,"height":2,"threshold":5})";
  lib::Invocation bad;
  bad.command = "analyze_sky_frame";
  ASSERT_TRUE(lib::read_json_payload(bad.command, short_text, bad.payload));
  EXPECT_EQ(test_support::dispatch(*state, std::move(bad)).error,
            test_support::call(*state, "analyze_sky_frame", json::parse(short_text)).error);
}

// Arguments nest at most 512 levels (as replies from the network do): one level more is
// refused before anything is built, for every command, the scanned one included.
TEST(JsonPayload, NestingBeyond512LevelsIsRefused) {
  auto nested = [](std::size_t levels) {
    // {"a": [[...]]}: the object is the first level.
    return "{\"a\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  for (const char* command : {"radiant_status", "analyze_sky_frame"}) {
    lib::Payload p;
    EXPECT_TRUE(lib::read_json_payload(command, nested(512), p)) << command;
    EXPECT_FALSE(lib::read_json_payload(command, nested(513), p)) << command;
    EXPECT_FALSE(lib::read_json_payload(command, std::string(8u << 20, '['), p)) << command;
  }
}

// The estimate of a tree's memory is from above for every shape of text, and a text whose tree
// would take more than 8 bytes per byte (beyond a 64 MiB floor) is refused before it is built,
// with a text; a plain frame list builds no tree and is never refused for it.
std::string repeated(const std::string& open, const std::string& item, std::size_t n, const std::string& close) {
  std::string t = open;
  t.reserve(open.size() + n * (item.size() + 1) + close.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (i) t += ',';
    t += item;
  }
  return t + close;
}

std::string keyed(std::size_t n) {
  std::string t = "{";
  for (std::size_t i = 0; i < n; ++i) t += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
  return t + "}";
}

TEST(JsonPayload, TreeEstimateIsFromAbove) {
  const std::string shapes[] = {
      repeated("{\"a\":[", "{}", 20000, "]}"),          repeated("{\"a\":[", "[]", 20000, "]}"),
      repeated("{\"a\":[", "\"\"", 20000, "]}"),        repeated("{\"a\":[", "0", 20000, "]}"),
      repeated("{\"a\":[", "{\"k\":\"v\"}", 20000, "]}"), repeated("{\"a\":[", "\"" + std::string(40, 's') + "\"", 5000, "]}"),
      keyed(20000),                                      repeated("{\"a\":[", "[1.5,2,3]", 20000, "]}"),
  };
  for (const auto& text : shapes) {
    const auto before = ::mallinfo2().uordblks;
    lib::json tree = lib::json::parse(text);
    const auto taken = ::mallinfo2().uordblks - before;
    EXPECT_GE(lib::json_tree_bytes(text), taken) << text.substr(0, 24);
  }
}

TEST(JsonPayload, TextsTooCostlyToReadAreRefusedWithAText) {
  struct Case {
    const char* what;
    const char* command;
    std::string text;
    bool refused;
  };
  const std::size_t mib = 1u << 20;
  const Case cases[] = {
      {"8 MiB of empty objects", "radiant_status", repeated("{\"a\":[", "{}", 8 * mib / 3, "]}"), true},
      {"8 MiB of empty lists", "sky_verify", repeated("{\"a\":[", "[]", 8 * mib / 3, "]}"), true},
      {"40 MiB of empty lists as a frame", "analyze_sky_frame", repeated("{\"frame\":[", "[]", 40 * mib / 3, "]}"), true},
      {"8 MiB of numbers", "sky_annotate", repeated("{\"frame\":[", "0.25", 8 * mib / 5, "]}"), false},
      {"a 20 MiB text", "save_report_file", "{\"text\":\"" + std::string(20 * mib, 't') + "\"}", false},
      {"a frame of 12 M numbers", "analyze_sky_frame", repeated("{\"frame\":[", "0", 12 * mib, "]}"), false},
  };
  for (const auto& c : cases) {
    lib::Payload p;
    std::string refusal;
    const bool read = lib::read_json_payload(c.command, c.text, p, &refusal);
    EXPECT_EQ(read, !c.refused) << c.what;
    if (c.refused) {
      EXPECT_EQ(refusal.rfind("corps JSON refusé : " + std::to_string(c.text.size()) + " octets dont la lecture prendrait ", 0), 0u)
          << c.what << ": " << refusal;
      EXPECT_EQ(refusal.substr(refusal.size() - 4), " Mio") << c.what;
    } else {
      EXPECT_EQ(refusal, "") << c.what;
    }
  }
}

}  // namespace

// A large request text taken whole (take_json_payload) reads as the JSON reader reads it, its
// one large text member decoded in place or not: escapes of every kind, surrogate pairs, raw
// UTF-8, keys that repeat or hold an escape, nested members, and every text the reader refuses
// (a lone surrogate, a control character, invalid UTF-8, a bad escape, a cut or trailing text).
TEST(JsonPayload, ALargeTextTakenWholeReadsAsTheReaderReadsIt) {
  const std::string filler(1100000, 'r');
  const std::string big = "\"" + filler + "\\n\\t\\\"\\\\\\/\\b\\f\\r\\u00e9\\u20AC\\ud83d\\ude00 \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80" + filler + "\"";
  const std::string cases[] = {
      "{\"dir\":\"/d\",\"name\":\"n.txt\",\"contents\":" + big + "}",
      " { \"contents\" : " + big + " , \"keep\" : true , \"n\" : [1, {\"a\": \"}\"}] } ",
      "{\"contents\":" + big + ",\"contents\":\"later\"}",
      "{\"con\\u0074ents\":" + big + "}",
      "{\"a\":" + big + ",\"b\":" + big + "}",
      "{\"contents\":\"" + filler + "\\ud83d\"}",
      "{\"contents\":\"" + filler + "\\ude00\"}",
      "{\"contents\":\"" + filler + "\x01\"}",
      "{\"contents\":\"" + filler + "\xc3\"}",
      "{\"contents\":\"" + filler + "\xed\xa0\x80\"}",
      "{\"contents\":\"" + filler + "\\x\"}",
      "{\"contents\":\"" + filler + "\\u12\"}",
      "{\"contents\":" + big + "} x",
      "{\"contents\":" + big,
      "{\"contents\":" + big + ",}",
      "[" + big + "]",
      "{\"contents\":" + big + ",\"deep\":" + std::string(600, '[') + std::string(600, ']') + "}",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 12) + "…" + text.substr(text.size() - std::min<std::size_t>(text.size(), 40)));
    lib::Payload read, taken;
    std::string read_refusal, taken_refusal;
    const bool read_ok = lib::read_json_payload("save_report_file", text, read, &read_refusal);
    std::string copy = text;
    const bool taken_ok = lib::take_json_payload("save_report_file", std::move(copy), taken, &taken_refusal);
    EXPECT_EQ(taken_ok, read_ok);
    EXPECT_EQ(taken_refusal, read_refusal);
    if (read_ok && taken_ok) EXPECT_TRUE(taken.args == read.args);
  }
}

// The large member takes the request text's own buffer: no second copy of the report is made.
TEST(JsonPayload, ALargeTextMemberTakesTheRequestBuffer) {
  std::string text = "{\"dir\":\"/d\",\"name\":\"n.txt\",\"contents\":\"" + std::string(8u << 20, 'q') + "\\n\"}";
  const char* buffer = text.data();
  lib::Payload p;
  ASSERT_TRUE(lib::take_json_payload("save_report_file", std::move(text), p));
  const std::string& contents = p.args["contents"].get_ref<const std::string&>();
  EXPECT_EQ(contents.size(), (8u << 20) + 1);
  EXPECT_EQ(contents.back(), '\n');
  EXPECT_EQ(contents.data(), buffer) << "the report was copied";
  EXPECT_EQ(p.args["name"], "n.txt");
}
