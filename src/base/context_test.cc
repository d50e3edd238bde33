/*
 * Exercises cancellation scopes through the public handles, with real threads and the real timer.
 * The tests follow an ending from a scope to its descendants, then the timer, deadline
 * inheritance, callback registration and interruptible sleep. Long limits such as 5s are only
 * upper bounds: a wait returns as soon as its scope ends.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quillmar::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesTheWholeSubtreeButNotTheParent) {
  Context root = WithCancel(Context::Background());
  Context child = WithCancel(root);
  Context grandchild = WithTimeout(child, 1h);
  child.cancel();
  EXPECT_FALSE(root.done());
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  // The grandchild has its own 1h deadline, yet ends with Canceled because a parent's ending hands
  // its own error down.
  EXPECT_TRUE(is(grandchild.err(), Canceled));
  EXPECT_FALSE(Context::Background().done());
}

TEST(Context, DeadlineEndsWithDeadlineExceededAndWakesWaiters) {
  Context ctx = WithTimeout(Context::Background(), 30ms);
  EXPECT_TRUE(ctx.waitFor(5s));
  EXPECT_TRUE(is(ctx.err(), DeadlineExceeded));
  // The parent has already ended, so its callback runs inside WithCancel and the child is returned
  // finished, with the parent's error.
  Context child = WithCancel(ctx);
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(is(child.err(), DeadlineExceeded));
}

TEST(Context, DeadlinesFireWhileShortScopesComeAndGo) {
  // The one timer thread plans its wake-up around deadlines that are dropped before they pass;
  // later ones, both before and after the dropped ones, must still fire.
  Context far = WithTimeout(Context::Background(), 1h);
  // Each temporary dies at the end of its statement, which removes its timer entry but leaves the
  // thread's planned wake-up.
  for (int i = 0; i < 50; ++i)
    (void)WithTimeout(Context::Background(), std::chrono::milliseconds(20 + i));
  Context after = WithTimeout(Context::Background(), 150ms);
  Context before = WithTimeout(Context::Background(), 5ms);
  EXPECT_TRUE(before.waitFor(5s));
  EXPECT_TRUE(after.waitFor(5s));
  EXPECT_TRUE(is(after.err(), DeadlineExceeded));
  EXPECT_FALSE(far.done());
}

TEST(Context, ChildInheritsTheEarlierDeadline) {
  Context parent = WithTimeout(Context::Background(), 1h);
  Context child = WithTimeout(parent, 2h);
  // Exact equality holds because a later deadline is discarded and the parent's is copied.
  EXPECT_EQ(child.deadline(), parent.deadline());
  Context shorter = WithTimeout(parent, 1ms);
  EXPECT_LT(*shorter.deadline(), *parent.deadline());
}

TEST(Context, CallbacksRunOnceAndCanBeDropped) {
  Context ctx = WithCancel(Context::Background());
  // Declared before the registrations that capture them, so they are destroyed after them.
  std::atomic<int> runs{0}, dropped{0};
  Registration keep = ctx.onDone([&] { ++runs; });
  {
    // Unregistered at the closing brace, before the cancel, so its callback must not run.
    Registration gone = ctx.onDone([&] { ++dropped; });
  }
  std::thread canceller([&] { ctx.cancel(); });
  canceller.join();
  // A second cancel finds the scope done and returns without running callbacks again.
  ctx.cancel();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(dropped.load(), 0);
  // Registering on a finished context runs the callback at once.
  Registration late = ctx.onDone([&] { ++runs; });
  EXPECT_EQ(runs.load(), 2);
}

TEST(Context, SleepForReturnsEarlyOnCancel) {
  Context ctx = WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  auto start = Clock::now();
  Error err = sleepFor(ctx, 10s);
  canceller.join();
  EXPECT_TRUE(is(err, Canceled));
  EXPECT_LT(Clock::now() - start, 5s);
  // An empty Error converts to false, so this means the full sleep elapsed.
  EXPECT_FALSE(sleepFor(Context::Background(), 1ms));
}

}  // namespace
}  // namespace quillmar::base
