/*
 * Scripts a loopback shell over HTTP: test requests queue dialog answers, which later dialog calls
 * take in posting order, one per call. Open and save answers wait in separate queues, and an
 * answer must be posted before its dialog runs, or that dialog gets null. Dialog calls and opened
 * URLs are also appended to a log that a GET request returns without clearing it. One mutex guards
 * the queues and the log.
 */
#include "support_shell/loopback_hooks.hpp"

#include <deque>
#include <mutex>

#include "lib/reply.hpp"

namespace support_shell {

namespace {

namespace http = shell::http;

http::Response text_response(int status, std::string text) {
  http::Response r;
  r.set(status, std::move(text));
  return r;
}

class LoopbackHooks : public http::HttpShellHooks {
 public:
  http::Response route(http::HttpShell& shell, const http::Request& req) override {
    static const std::string kTray = "/test/tray/";
    const bool post = req.method == "POST";
    if (post && req.path.starts_with(kTray)) {
      const std::string id = req.path.substr(kTray.size());
      // Only lowercase ASCII letters pass: "start" is activated, while "", "Start" and "a/b" get
      // 404 before the shell is called.
      if (id.empty() || id.find_first_not_of("abcdefghijklmnopqrstuvwxyz") != std::string::npos)
        return text_response(404, "not found");
      shell.activate_tray_item(id);
      return text_response(200, "ok");
    }
    // The body is the next answer of that dialog: a path, a list of paths, or null (cancel).
    if (post && (req.path == "/test/dialog/open" || req.path == "/test/dialog/save")) {
      const bool open = req.path == "/test/dialog/open";
      // An empty body counts as null; malformed JSON gives a discarded value rather than an
      // exception, and so ends in the 400 below.
      auto v = lib::json::parse(req.body.empty() ? std::string_view("null") : std::string_view(req.body), nullptr, false);
      bool ok = !v.is_discarded() && (v.is_null() || v.is_string() || (v.is_array() && !v.empty()));
      if (ok && v.is_array())
        for (const auto& e : v) ok = ok && e.is_string();
      // ["a.png"] is accepted for open but refused for save; [] and ["a", 1] are refused for both.
      if (!ok || (!open && v.is_array()))
        return text_response(400, "réponse de dialogue attendue : un chemin, une liste de chemins ou null");
      std::lock_guard g(mutex_);
      (open ? open_answers_ : save_answers_).push_back(std::move(v));
      return text_response(200, "ok");
    }
    // What the page asked of the dialogs and the URL opener, in order.
    if (req.method == "GET" && req.path == "/test/shell-log") {
      std::lock_guard g(mutex_);
      http::Response r;
      r.set(200, lib::to_json_text(log_), "application/json");
      return r;
    }
    return text_response(404, "not found");
  }

  lib::json dialog_answer(bool open, const lib::json& options) override {
    std::lock_guard g(mutex_);
    lib::json reply = nullptr;  // an empty queue: cancelled
    auto& q = open ? open_answers_ : save_answers_;
    if (!q.empty()) {
      reply = std::move(q.front());
      q.pop_front();
    }
    // Logged even when the queue was empty, so cancelled dialogs appear too.
    log_["dialogs"].push_back(lib::json{{"kind", open ? "open" : "save"}, {"options", options}});
    return reply;
  }

  void url_opened(const std::string& url) override {
    std::lock_guard g(mutex_);
    log_["opened_urls"].push_back(url);
  }

 private:
  std::mutex mutex_;
  std::deque<lib::json> open_answers_, save_answers_;
  lib::json log_ = lib::json{{"dialogs", lib::json::array()}, {"opened_urls", lib::json::array()}};
};

}  // namespace

std::shared_ptr<http::HttpShellHooks> loopback_hooks() { return std::make_shared<LoopbackHooks>(); }

}  // namespace support_shell
