// One command invocation as a shell hands it to the dispatcher: name, payload (JSON arguments
// or a raw byte body), request headers, and the responder that settles the page's promise.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lib {

using json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;
using Headers = std::vector<std::pair<std::string, std::string>>;  // names in lower case

struct Payload {
  bool is_bytes = false;
  json args = json::object();  // when !is_bytes
  Bytes bytes;                 // when is_bytes
  // Number lists read straight from the request text into singles (read_json_payload); such a
  // key is not in `args`.
  std::vector<std::pair<std::string, std::vector<float>>> f32_lists;
};

// Reads the JSON argument object of `command` from the request text into `payload` (an empty
// text is {}); false when the text is not a JSON object. The frame of analyze_sky_frame, a list
// of millions of numbers, goes straight into singles without a JSON tree; any other argument,
// and a frame that is not a plain list of numbers, is read as a JSON value, with the same result.
// A text whose tree would take more than kJsonTreeBytesPerByte bytes per byte of text (plus
// kJsonTreeFloorBytes) is refused before any of it is built: false, and `refusal` (when given)
// gets the text to answer it with (413).
inline constexpr std::uint64_t kJsonTreeBytesPerByte = 8;
inline constexpr std::uint64_t kJsonTreeFloorBytes = 64u << 20;
bool read_json_payload(std::string_view command, std::string_view text, Payload& payload,
                       std::string* refusal = nullptr);
// The same, taking the request text: a text of a megabyte or more that is mostly one text member
// (a report to save) has that member decoded in the text's own buffer, which becomes its value,
// so that the arguments take about the text's size once. `text` is left empty.
bool take_json_payload(std::string_view command, std::string&& text, Payload& payload,
                       std::string* refusal = nullptr);

// What reading `text` as a JSON tree would take in memory, in bytes, from its counts of values,
// containers, members and strings (an estimate from above for any text, valid or not).
std::uint64_t json_tree_bytes(std::string_view text);

// A successful reply: a JSON value (object, text or list of texts) or raw bytes.
struct Reply {
  bool is_bytes = false;
  json value;
  Bytes bytes;

  static Reply of(json v) { return Reply{false, std::move(v), {}}; }
  static Reply binary(Bytes b) { return Reply{true, nullptr, std::move(b)}; }
};

// What finally reaches the shell: a reply, or an error text.
struct Outcome {
  bool ok = false;
  Reply reply;
  std::string error;
};

// Settles exactly once: later calls are ignored. A responder dropped without being settled
// rejects, so a lost task can never leave the page waiting for ever.
class Responder {
 public:
  Responder() = default;
  explicit Responder(std::function<void(Outcome)> sink)
      : state_(std::make_shared<State>(std::move(sink))) {}

  void resolve(Reply r) const { settle(Outcome{true, std::move(r), {}}); }
  void reject(std::string text) const { settle(Outcome{false, {}, std::move(text)}); }
  void settle(Outcome o) const {
    if (!state_ || state_->settled.exchange(true)) return;
    state_->sink(std::move(o));
  }
  bool settled() const { return state_ && state_->settled.load(); }

 private:
  struct State {
    explicit State(std::function<void(Outcome)> s) : sink(std::move(s)) {}
    ~State() {
      if (!settled.exchange(true) && sink) sink(Outcome{false, {}, "commande interrompue sans réponse"});
    }
    std::function<void(Outcome)> sink;
    std::atomic<bool> settled{false};
  };
  std::shared_ptr<State> state_;
};

struct Invocation {
  std::string command;
  Payload payload;
  Headers headers;
  Responder responder;
};

}  // namespace lib
