// Start-up: order of assembly, the single state, and the exit-101 paths.
#include <gtest/gtest.h>
#include <pthread.h>

#include "lib/run.hpp"

namespace {

// A shell that records what lib::run asks of it.
class FakeShell : public lib::Shell {
 public:
  // Order matters here: tests compare the whole sequence. Emitted events go to their own list, and
  // creating the tray or exiting leaves no entry.
  std::vector<std::string> calls;
  bool refuse_state = false;
  bool fail_build = false;

  // Services are recorded by their enumerator's integer value, so renumbering ShellService changes
  // the expected names.
  void add_service(lib::ShellService s) override { calls.push_back("service" + std::to_string(int(s))); }
  bool manage_state(lib::AppState&) override {
    calls.push_back("state");
    return !refuse_state;
  }
  // Keeps the callback without running it; the "setup" entry therefore marks its registration, and
  // run() executes it later.
  void set_setup(std::function<hc::Expected<void>(lib::Shell&)> s) override {
    calls.push_back("setup");
    setup = std::move(s);
  }
  void set_dispatcher(std::function<bool(lib::Invocation)>) override { calls.push_back("dispatcher"); }
  hc::Expected<void> build(const lib::ApplicationContext& ctx) override {
    calls.push_back("build");
    window_title = ctx.window.title;
    if (fail_build) return hc::fail("no display");
    return {};
  }
  // Plays a whole session without an event loop: runs the stored setup, then picks "quit" from the
  // tray. Setup must have called create_tray by then, since calling an empty on_menu would throw
  // std::bad_function_call.
  int run() override {
    calls.push_back("run");
    auto s = setup(*this);
    EXPECT_TRUE(s.ok());
    on_menu("quit");
    return exit_code;
  }
  hc::Expected<void> create_tray(const lib::TraySpec& spec, std::function<void(const std::string&)> m) override {
    tray = spec;
    on_menu = std::move(m);
    return {};
  }
  hc::Expected<void> emit(const std::string& e, const lib::json&) override {
    events.push_back(e);
    return {};
  }
  bool has_window(const std::string& l) override { return l == "main"; }
  hc::Expected<void> show_window(const std::string& l) override {
    calls.push_back("show " + l);
    return {};
  }
  hc::Expected<void> focus_window(const std::string& l) override {
    calls.push_back("focus " + l);
    return {};
  }
  // Records the code and returns, so the test process survives a quit and can inspect the result.
  void exit(int code) override { exit_code = code; }

  std::function<hc::Expected<void>(lib::Shell&)> setup;
  std::function<void(const std::string&)> on_menu;
  lib::TraySpec tray;
  std::vector<std::string> events;
  std::string window_title;
  // Starts at a value that is neither success nor 101, so a 0 from run() proves that the quit
  // handler reached exit(0).
  int exit_code = -1;
};

TEST(Run, AssemblesInOrderAndQuitEndsWithZero) {
  FakeShell shell;
  EXPECT_EQ(lib::run(shell), 0);
  // Exact equality also rules out extra recorded calls, such as showing the window during setup.
  // State is handed over before the dispatcher is set, and both come before build.
  EXPECT_EQ(shell.calls, (std::vector<std::string>{"service0", "service1", "service2", "state", "setup", "dispatcher", "build", "run"}));
  EXPECT_EQ(shell.window_title, "Halvorn Corvada — station locale de revue du ciel");
  ASSERT_EQ(shell.tray.items.size(), 3u);
  EXPECT_EQ(shell.tray.items[0].id, "show");
  EXPECT_EQ(shell.tray.items[0].text, "Afficher Corvada");
  EXPECT_EQ(shell.tray.items[1].id, "start");
  EXPECT_EQ(shell.tray.items[1].text, "Démarrer surveillance");
  EXPECT_EQ(shell.tray.items[2].id, "quit");
  EXPECT_EQ(shell.tray.items[2].text, "Quitter");
  EXPECT_EQ(shell.tray.tooltip, "Halvorn Corvada — Corvada du Ciel");
}

TEST(Run, TrayHandlers) {
  FakeShell shell;
  (void)lib::run(shell);
  // Start-up has filled the call list, so it is emptied before the handlers are observed. The
  // events are not cleared: the check below thus also requires that start-up emitted none.
  shell.calls.clear();
  lib::on_tray_menu_event(shell, "start");
  lib::on_tray_menu_event(shell, "start");
  EXPECT_EQ(shell.events, (std::vector<std::string>{"start-monitor", "start-monitor"}));
  lib::on_tray_menu_event(shell, "show");
  EXPECT_EQ(shell.calls, (std::vector<std::string>{"show main", "focus main"}));
  // The run above already left 0 here; without this reset, a wrongly accepted "Quit" would go
  // unnoticed. Ids match by exact case, and unknown or empty ones do nothing.
  shell.exit_code = -1;
  lib::on_tray_menu_event(shell, "Quit");
  lib::on_tray_menu_event(shell, "");
  EXPECT_EQ(shell.exit_code, -1);
  lib::on_tray_menu_event(shell, "quit");
  EXPECT_EQ(shell.exit_code, 0);
}

TEST(Run, ContextFailureExits101BeforeAnyWindow) {
  FakeShell shell;
  lib::RunOptions o;
  o.build_context = []() -> hc::Expected<lib::ApplicationContext> { return hc::fail("asset table corrupt"); };
  testing::internal::CaptureStderr();
  EXPECT_EQ(lib::run(shell, o), 101);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("application context failed during its creation"), std::string::npos);
  // Counts these two entries instead of comparing the full list, which leaves open how far
  // assembly may get before the context fails.
  EXPECT_EQ(std::count(shell.calls.begin(), shell.calls.end(), "build"), 0);
  EXPECT_EQ(std::count(shell.calls.begin(), shell.calls.end(), "run"), 0);
}

TEST(Run, ContextThatThrowsAlsoExits101) {
  FakeShell shell;
  lib::RunOptions o;
  // An exception leaving a thread's start function would end the process through std::terminate,
  // so it has to be caught and turned into the exit code.
  o.build_context = []() -> hc::Expected<lib::ApplicationContext> { throw std::runtime_error("x"); };
  testing::internal::CaptureStderr();
  EXPECT_EQ(lib::run(shell, o), 101);
  // The text is not checked, but the capture must be closed: googletest allows one stderr capture
  // at a time.
  testing::internal::GetCapturedStderr();
}

TEST(Run, ContextIsBuiltOnAThreadWithAnEightMebibyteStack) {
  // The thread's own stack size is set, whatever the process default is: lower the default
  // for new threads to 1 MiB first, so an unset size would show.
  pthread_attr_t saved, small;
  ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
  pthread_attr_init(&small);
  pthread_attr_setstacksize(&small, 1u << 20);
  ASSERT_EQ(pthread_setattr_default_np(&small), 0);
  pthread_attr_destroy(&small);
  size_t size = 0;
  // The lambda writes to a local by reference, so run_on_big_stack has to wait for its thread
  // before returning; size is read right afterwards.
  const bool ran = lib::run_on_big_stack([&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  });
  // The process-wide default is restored before the assertions, because a failing ASSERT_TRUE
  // returns at once and would leave later tests with 1 MiB stacks.
  pthread_setattr_default_np(&saved);
  pthread_attr_destroy(&saved);
  ASSERT_TRUE(ran);
  EXPECT_GE(size, 8u * 1024u * 1024u);
}

TEST(Run, SecondStateAndShellFailuresExit101) {
  FakeShell refuse;
  refuse.refuse_state = true;
  testing::internal::CaptureStderr();
  EXPECT_EQ(lib::run(refuse), 101);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "state for type 'halvorn_corvada_lib::AppState' is already being managed"),
            std::string::npos);

  // A fresh shell keeps the two failures apart: the first is refused at manage_state, this one
  // gets past it and fails in build, whose error text must reach stderr.
  FakeShell broken;
  broken.fail_build = true;
  testing::internal::CaptureStderr();
  EXPECT_EQ(lib::run(broken), 101);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("no display"), std::string::npos);
}

TEST(Context, IdentityAndEmbeddedPage) {
  auto ctx = lib::build_application_context();
  ASSERT_TRUE(ctx.ok());
  EXPECT_EQ(ctx->identifier, "fr.halvorn.corvada");
  EXPECT_EQ(ctx->product_name, "Halvorn Corvada");
  // Spelled out here, so a version change in the context must be repeated in this test.
  EXPECT_EQ(ctx->version, "0.45.0");
  EXPECT_EQ(ctx->window.label, "main");
  EXPECT_EQ(ctx->window.width, 1280);
  EXPECT_EQ(ctx->window.height, 800);
  // A missing asset gives a null pointer; the fatal check protects the dereference on the next
  // line.
  ASSERT_NE(ctx->asset("/index.html"), nullptr);
  EXPECT_EQ(std::string(ctx->asset("/index.html")->mime), "text/html; charset=utf-8");
  ASSERT_EQ(ctx->icons.size(), 2u);
}

}  // namespace
