// Slot locks: a holder that throws leaves its slot marked for good; other slots keep working.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "lib/app_state.hpp"

namespace {

lib::AppState make_state() {
  auto client = backend::BackendClient::create();
  EXPECT_TRUE(client.ok());
  return lib::AppState(std::move(*client));
}

TEST(SlotLock, HolderThatThrowsMarksOnlyItsSlot) {
  auto state = make_state();
  try {
    auto g = lib::lock_state_slot(state.video);
    ASSERT_TRUE(g.ok());
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  auto again = lib::lock_state_slot(state.video);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "état interne verrouillé — relance Corvada");
  // The mark is never cleared.
  EXPECT_FALSE(lib::lock_state_slot(state.video).ok());

  auto cosmos = lib::lock_state_slot(state.cosmos);
  EXPECT_TRUE(cosmos.ok());
  cosmos->release();
  EXPECT_TRUE(lib::lock_backend_client(state).ok());
}

TEST(SlotLock, OrdinaryReleaseAndEarlyReleaseLeaveNoMark) {
  auto state = make_state();
  {
    auto g = lib::lock_state_slot(state.cosmos);
    ASSERT_TRUE(g.ok());
    g->release();
  }
  { auto g = lib::lock_state_slot(state.cosmos); ASSERT_TRUE(g.ok()); }
  EXPECT_TRUE(lib::lock_state_slot(state.cosmos).ok());
}

TEST(SlotLock, GuardTakenDuringUnwindingIsNotBlamedForTheOuterException) {
  // A guard created and released inside a destructor that runs while another exception
  // propagates must not be marked: its own holder did not fail.
  auto state = make_state();
  struct Cleanup {
    lib::AppState* s;
    ~Cleanup() {
      auto g = lib::lock_state_slot(s->video);
      EXPECT_TRUE(g.ok());
    }
  };
  try {
    Cleanup c{&state};
    throw std::runtime_error("outer");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(lib::lock_state_slot(state.video).ok());
}

TEST(SlotLock, LockBlocksAnotherThreadUntilReleased) {
  auto state = make_state();
  auto g = lib::lock_state_slot(state.video);
  ASSERT_TRUE(g.ok());
  std::atomic<bool> got{false};
  std::thread t([&] {
    auto g2 = lib::lock_state_slot(state.video);
    got = g2.ok();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got.load());
  g->release();
  t.join();
  EXPECT_TRUE(got.load());
}

TEST(BackendClient, CopiesShareCredentialsAndTheLockIsHeldOnlyForTheCopy) {
  auto state = make_state();
  auto a = lib::lock_backend_client(state);
  ASSERT_TRUE(a.ok());
  // The slot is free again while the copy is in use.
  auto b = lib::lock_backend_client(state);
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(a->auth_header().empty());
  a->set_credentials("cam-1", "secret");
  ASSERT_EQ(b->auth_header().size(), 1u);
  EXPECT_EQ(b->auth_header()[0].second, "Bearer secret");
  EXPECT_EQ(b->camera_id_value().value_or(""), "cam-1");
}

TEST(BackendClient, UrlStripsTrailingSlashesOfTheBase) {
  auto c = backend::BackendClient::create();
  ASSERT_TRUE(c.ok());
  c->base_url->value = "https://example.test///";
  EXPECT_EQ(c->url("/api/v1/x"), "https://example.test/api/v1/x");
}

}  // namespace
