// The request body as the window's bridge reads it from WebKit's stream (driven here by a
// stream of our own, no display needed): whole bodies of every size and read pattern, the
// route's limit at its exact bound, unreadable streams, and a 160 MB report whose reading and
// arguments take about its size once.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "shell/request_body.hpp"

namespace {

// The body `text` given in reads of 1 to `most` bytes in turn (a stream gives what it has).
struct Chunked {
  std::string text;
  std::size_t most;
  std::size_t at = 0, turn = 0;
  std::ptrdiff_t operator()(std::span<char> into) {
    const std::size_t n = std::min({into.size(), text.size() - at, 1 + (turn++ * 7919) % most});
    std::copy_n(text.data() + at, n, into.data());
    at += n;
    return std::ptrdiff_t(n);
  }
};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 31 + i / 4093) % 26);
  return s;
}

TEST(RequestBody, WholeBodiesOfEverySizeAndReadPattern) {
  const std::size_t sizes[] = {0, 1, 65535, 65536, 65537, (33u << 20) + 65536 + 3};
  for (const std::size_t size : sizes) {
    const std::string text = pattern(size);
    for (const std::size_t most : {std::size_t(1) << 20, std::size_t(5000)}) {
      if (size > (1u << 20) && most < 65536) continue;  // the large one in large reads only
      for (const std::optional<std::uint64_t> declared :
           {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(size), std::optional<std::uint64_t>(size / 2),
            std::optional<std::uint64_t>(size + 100)}) {
        if (size > (1u << 20) && declared && *declared != size) continue;
        SCOPED_TRACE(std::to_string(size) + " bytes, reads up to " + std::to_string(most) + ", declared " +
                     (declared ? std::to_string(*declared) : "none"));
        std::string got = "left over";
        ASSERT_EQ(shell::read_body(Chunked{text, most}, 64u << 20, declared, got), shell::BodyRead::Whole);
        EXPECT_TRUE(got == text);
        lib::Bytes bytes{1, 2, 3};
        ASSERT_EQ(shell::read_body(Chunked{text, most}, 64u << 20, declared, bytes), shell::BodyRead::Whole);
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), text.begin(), text.end()));
      }
    }
  }
}

TEST(RequestBody, TheLimitAtItsBoundAndStreamsThatFail) {
  struct Row {
    std::size_t size;
    std::uint64_t limit;
    std::optional<std::uint64_t> declared;
    shell::BodyRead read;
  };
  const Row rows[] = {
      {1000, 1000, std::nullopt, shell::BodyRead::Whole},   {1001, 1000, std::nullopt, shell::BodyRead::TooLarge},
      {1000, 1000, 1000, shell::BodyRead::Whole},           {1001, 1000, 1000, shell::BodyRead::TooLarge},
      {10, 1000, 1001, shell::BodyRead::TooLarge},          {0, 0, std::nullopt, shell::BodyRead::Whole},
      {1, 0, std::nullopt, shell::BodyRead::TooLarge},      {200000, 131072, std::nullopt, shell::BodyRead::TooLarge},
      {131072, 131072, std::nullopt, shell::BodyRead::Whole},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.size) + " bytes, limit " + std::to_string(r.limit));
    std::string got = "left over";
    Chunked stream{pattern(r.size), 4096};
    EXPECT_EQ(shell::read_body(std::ref(stream), r.limit, r.declared, got), r.read);
    if (r.read != shell::BodyRead::Whole) {
      EXPECT_TRUE(got.empty());
      EXPECT_LE(stream.at, r.limit + 1) << "read past the limit";
    }
  }
  // A stream that fails after some bytes, or at once.
  for (const std::size_t after : {std::size_t(0), std::size_t(100000)}) {
    std::size_t given = 0;
    auto failing = [&](std::span<char> into) -> std::ptrdiff_t {
      if (given >= after) return -1;
      const std::size_t n = std::min(into.size(), after - given);
      std::fill_n(into.data(), n, 'x');
      given += n;
      return std::ptrdiff_t(n);
    };
    lib::Bytes got{1};
    EXPECT_EQ(shell::read_body(failing, 1u << 20, std::nullopt, got), shell::BodyRead::Unreadable);
    EXPECT_TRUE(got.empty());
  }
  EXPECT_EQ(shell::body_refusal(shell::BodyRead::TooLarge, 1000).status, 413);
  EXPECT_NE(shell::body_refusal(shell::BodyRead::TooLarge, 1000).text.find("1000 octets"), std::string::npos);
  EXPECT_EQ(shell::body_refusal(shell::BodyRead::Unreadable, 1000).status, 400);
}

TEST(RequestBody, ArgumentsOrTheirRefusal) {
  lib::Payload payload;
  EXPECT_FALSE(shell::take_json_arguments("save_report_file", R"({"name":"a.txt","contents":"x\u00e9"})", payload));
  EXPECT_EQ(payload.args["contents"], "x\u00e9");
  lib::Payload read;
  EXPECT_FALSE(shell::read_json_arguments("save_report_file", R"({"name":"a.txt","contents":"x\u00e9"})", read));
  EXPECT_EQ(read.args, payload.args);
  lib::Payload empty;
  EXPECT_FALSE(shell::take_json_arguments("radiant_status", "", empty));
  EXPECT_TRUE(empty.args.is_object());
  for (std::string bad : std::vector<std::string>{"[1,2]", "{\"a\":", "\"text\"", std::string(200000, '[')}) {
    lib::Payload p;
    const auto refusal = shell::take_json_arguments("radiant_status", std::string(bad), p);
    ASSERT_TRUE(refusal) << bad.substr(0, 20);
    EXPECT_EQ(refusal->status, 400) << bad.substr(0, 20);
    lib::Payload q;
    const auto in_place = shell::read_json_arguments("radiant_status", bad, q);
    ASSERT_TRUE(in_place) << bad.substr(0, 20);
    EXPECT_EQ(in_place->status, 400) << bad.substr(0, 20);
    EXPECT_EQ(in_place->text, refusal->text);
  }
  // A text whose tree would take too much memory: 413 with the reader's text.
  std::string costly = "{\"a\":[";
  while (costly.size() < (6u << 20)) costly += "{},";
  costly += "{}]}";
  lib::Payload q;
  const auto in_place = shell::read_json_arguments("radiant_status", costly, q);
  ASSERT_TRUE(in_place);
  EXPECT_EQ(in_place->status, 413);
  lib::Payload p;
  const auto refusal = shell::take_json_arguments("radiant_status", std::move(costly), p);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, 413);
  EXPECT_EQ(refusal->text.rfind("corps JSON refusé : ", 0), 0u) << refusal->text;
  EXPECT_EQ(in_place->text, refusal->text);
}

// The peak resident memory of this process so far, in KiB.
long peak_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// A report of 160 MB saved through the window, sent with or without its length: reading its
// body and taking its arguments raise the peak memory by about its size once (a growing
// buffer's doublings, a copy of a body read to its declared length, and the arguments' copy of
// the text held it two to five times). Measured in a child process, whose peak starts where it
// forks.
TEST(RequestBody, ALargeReportIsHeldAboutOnce) {
  constexpr std::size_t kReport = 160'000'000;
  const std::string head = R"({"dir":"/tmp","name":"big.txt","contents":")";
  const std::size_t total = head.size() + kReport + 2;
  for (const std::optional<std::uint64_t> declared : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(total)}) {
    const std::string sent = declared ? "with its length" : "without its length";
    SCOPED_TRACE(sent);
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipefd[0]);
      std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts from here
      const long before = peak_kib();
      std::size_t at = 0;
      auto stream = [&](std::span<char> into) -> std::ptrdiff_t {
        std::size_t n = 0;
        for (; n < into.size() && at < total; ++n, ++at)
          into[n] = at < head.size() ? head[at] : at < head.size() + kReport ? char('a' + at % 23) : at == total - 2 ? '"' : '}';
        return std::ptrdiff_t(n);
      };
      std::string body;
      const bool whole = shell::read_body(stream, 256u << 20, declared, body) == shell::BodyRead::Whole;
      lib::Payload payload;
      const bool taken = whole && !shell::take_json_arguments("save_report_file", std::move(body), payload);
      const bool right = taken && payload.args["contents"].get_ref<const std::string&>().size() == kReport;
      const long after = peak_kib();
      char line[128];
      const int n = std::snprintf(line, sizeof line, "%d %ld %ld\n", right ? 1 : 0, before, after);
      (void)!::write(pipefd[1], line, std::size_t(n));
      ::_exit(0);
    }
    ::close(pipefd[1]);
    char buf[128] = {};
    std::size_t got = 0;
    for (ssize_t n; got < sizeof buf - 1 && (n = ::read(pipefd[0], buf + got, sizeof buf - 1 - got)) > 0;) got += std::size_t(n);
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    int right = 0;
    long before = 0, after = 0;
    ASSERT_EQ(std::sscanf(buf, "%d %ld %ld", &right, &before, &after), 3) << buf;
    EXPECT_EQ(right, 1) << "the report's text as sent";
    const double gain = double(after - before) * 1024.0 / double(kReport);
    EXPECT_LT(gain, 1.35) << "the peak memory gained, in report sizes";
    std::printf("a %.0f MB body %s read and taken: peak %ld -> %ld MiB, gain %.2f x its size\n", kReport / 1e6, sent.c_str(),
                before / 1024, after / 1024, gain);
  }
}

}  // namespace
