#include "sandbox/stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quillmar::sandbox {
namespace {

using namespace std::chrono_literals;

// Collects what a stream gives, asking for the next piece only when told to, as a slow
// connection would.
class Reader {
 public:
  explicit Reader(std::shared_ptr<ChunkSource> source) : source_(std::move(source)) {}

  // Asks for one piece; the answer may come now or later.
  void ask() {
    {
      std::lock_guard lock(mu_);
      asking_ = true;
    }
    source_->next([this](std::optional<std::string> piece) {
      std::lock_guard lock(mu_);
      if (piece) {
        text_ += *piece;
      } else {
        ended_ = true;
      }
      ++answers_;
      asking_ = false;
      changed_.notify_all();
    });
  }
  // Asks, unless a question is still open, and waits for the answer.
  bool take(std::chrono::milliseconds limit = 5s) {
    bool open;
    {
      std::lock_guard lock(mu_);
      open = asking_;
    }
    if (!open) ask();
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return !asking_; });
  }
  int answers() {
    std::lock_guard lock(mu_);
    return answers_;
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  bool ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }

 private:
  std::shared_ptr<ChunkSource> source_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string text_;
  bool ended_ = false;
  bool asking_ = false;
  int answers_ = 0;
};

TEST(StreamHub, AnnouncesOnlyToTheEndpointsStreamsInOrder) {
  StreamHub hub({.keepAlive = 3600s, .maxQueued = 16});
  hub.announce("a", 1);  // before any stream: nobody hears it
  Reader a(hub.open("a")), other(hub.open("b"));
  a.ask();  // waiting when the first announcement comes
  hub.announce("a", 2);
  hub.announce("a", 3);
  hub.sendRaw("a", ": raw\n");
  ASSERT_TRUE(a.take());
  ASSERT_TRUE(a.take());
  EXPECT_EQ(a.text(),
            "event: request\ndata: {\"request_id\":2}\n\nevent: request\ndata: "
            "{\"request_id\":3}\n\n: raw\n");
  EXPECT_EQ(other.answers(), 0);
  EXPECT_EQ(hub.count("a"), 1u);

  hub.end("a");
  ASSERT_TRUE(a.take());
  EXPECT_TRUE(a.ended());
  EXPECT_EQ(hub.count("a"), 0u);
  EXPECT_EQ(hub.count("b"), 1u);
}

TEST(StreamHub, ASlowReaderIsEndedWithoutHoldingUpOthers) {
  StreamHub hub({.keepAlive = 3600s, .maxQueued = 8});
  Reader slow(hub.open("e")), fast(hub.open("e"));
  // The fast reader always has a question open; the slow one never asks.
  for (int64_t id = 1; id <= 20; ++id) {
    fast.ask();
    hub.announce("e", id);
  }
  EXPECT_EQ(fast.answers(), 20);
  EXPECT_NE(fast.text().find("{\"request_id\":20}"), std::string::npos);
  // The slow one got nothing read and fell more than 8 behind: its queue is gone and it ends.
  ASSERT_TRUE(slow.take());
  EXPECT_TRUE(slow.ended());
  EXPECT_EQ(hub.count("e"), 1u);
}

TEST(StreamHub, ConcurrentIngestReadersAndEnds) {
  StreamHub hub({.keepAlive = 1s, .maxQueued = 100000});
  constexpr int kWriters = 4, kPerWriter = 500;
  std::vector<std::unique_ptr<Reader>> readers;
  for (int i = 0; i < 3; ++i) readers.push_back(std::make_unique<Reader>(hub.open("e")));
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (auto& r : readers) {
    threads.emplace_back([&, r = r.get()] {
      while (!r->ended()) r->take(20ms);
    });
  }
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 1; i <= kPerWriter; ++i) hub.announce("e", w * kPerWriter + i);
    });
  }
  threads.emplace_back([&] {
    while (!stop) hub.setKeepAlive(hub.count("e") % 2 == 0);
  });
  for (size_t i = 3; i < threads.size() - 1; ++i) threads[i].join();
  stop = true;
  threads.back().join();
  hub.endAll();
  for (size_t i = 0; i < 3; ++i) threads[i].join();
  for (auto& r : readers) {
    std::string text = r->text();
    size_t events = 0;
    for (size_t at = text.find("event: request"); at != std::string::npos;
         at = text.find("event: request", at + 1)) {
      ++events;
    }
    EXPECT_EQ(events, size_t{kWriters * kPerWriter});
  }
}

}  // namespace
}  // namespace quillmar::sandbox
