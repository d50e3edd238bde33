/*
 * Feeds event text to open response streams grouped by endpoint token. The hub collects a token's
 * live streams under its own lock and pushes to them after releasing it; each stream hands the
 * piece to a waiting reader or queues it until next is called. Ending a stream through the hub
 * lets its queue drain, and then an empty value marks the end. A background thread sends
 * keep-alive lines until the destructor stops it, before the streams are ended.
 */
#include "sandbox/stream.h"

#include <deque>
#include <optional>

namespace quillmar::sandbox {

// One open stream: pieces queue here until the server asks for the next one. Ingest and the
// server's loop meet only under this stream's own lock, and `give` is called outside it.
class EventStream final : public ChunkSource {
 public:
  explicit EventStream(size_t maxQueued) : maxQueued_(maxQueued) {}

  void next(Give give) override {
    std::optional<std::string> piece;
    {
      std::lock_guard lock(mu_);
      // With nothing queued the callback is parked for push or end to call later. There is room
      // for one, so next must not be called again until that callback has run.
      if (queue_.empty() && !ended_) {
        waiting_ = std::move(give);
        return;
      }
      if (!queue_.empty()) {
        piece = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    give(std::move(piece));
  }

  void push(std::string piece) {
    Give waiting;
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      if (!waiting_) {
        // A reader this far behind is let go rather than kept at the cost of memory.
        if (queue_.size() >= maxQueued_) {
          queue_.clear();
          ended_ = true;
          return;
        }
        queue_.push_back(std::move(piece));
        return;
      }
      waiting = std::move(waiting_);
      waiting_ = nullptr;
    }
    waiting(std::move(piece));
  }

  // What is queued still goes out, then the body ends.
  void end() {
    Give waiting;
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      // A callback is parked only while the queue is empty, so the end mark sent here skips no
      // piece.
      waiting = std::move(waiting_);
      waiting_ = nullptr;
    }
    if (waiting) waiting(std::nullopt);
  }

  bool ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }

 private:
  const size_t maxQueued_;
  std::mutex mu_;
  std::deque<std::string> queue_;
  Give waiting_;
  bool ended_ = false;
};

StreamHub::StreamHub(StreamSettings settings)
    : settings_(settings),
      keepAliveThread_([this](std::stop_token stop) { keepAliveLoop(stop); }) {}

StreamHub::~StreamHub() {
  keepAliveThread_.request_stop();
  keepAliveThread_.join();
  endAll();
}

std::shared_ptr<ChunkSource> StreamHub::open(const std::string& token) {
  auto stream = std::make_shared<EventStream>(settings_.maxQueued);
  std::lock_guard lock(mu_);
  // The hub holds the stream weakly: it lives as long as the caller keeps the source, and a later
  // call to streams removes the dead entry.
  streams_[token].push_back(stream);
  return stream;
}

// An empty token selects the streams of all endpoints. The returned pointers keep each stream
// alive while the caller pushes to it without mu_.
std::vector<std::shared_ptr<EventStream>> StreamHub::streams(const std::string& token) {
  std::vector<std::shared_ptr<EventStream>> live;
  auto collect = [&](std::vector<std::weak_ptr<EventStream>>& list) {
    std::erase_if(list, [&](const std::weak_ptr<EventStream>& w) {
      auto s = w.lock();
      if (!s || s->ended()) return true;
      live.push_back(std::move(s));
      return false;
    });
  };
  std::lock_guard lock(mu_);
  if (token.empty()) {
    for (auto& [endpoint, list] : streams_) collect(list);
    std::erase_if(streams_, [](const auto& entry) { return entry.second.empty(); });
  } else if (auto it = streams_.find(token); it != streams_.end()) {
    collect(it->second);
    if (it->second.empty()) streams_.erase(it);
  }
  return live;
}

void StreamHub::announce(const std::string& token, int64_t id) {
  std::string piece = "event: request\ndata: {\"request_id\":" + std::to_string(id) + "}\n\n";
  for (auto& s : streams(token)) s->push(piece);
}

void StreamHub::sendRaw(const std::string& token, const std::string& text) {
  for (auto& s : streams(token)) s->push(text);
}

void StreamHub::end(const std::string& token) {
  for (auto& s : streams(token)) s->end();
}

void StreamHub::endAll() { end(""); }

void StreamHub::setKeepAlive(bool on) {
  std::lock_guard lock(mu_);
  keepAlive_ = on;
}

size_t StreamHub::count(const std::string& token) { return streams(token).size(); }

void StreamHub::keepAliveLoop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (true) {
    (void)tick_.wait_for(lock, stop, settings_.keepAlive, [] { return false; });
    // The wait's predicate never holds, so waking means that the interval passed or a stop was
    // requested.
    if (stop.stop_requested()) return;
    if (!keepAlive_) continue;
    // Released because streams locks mu_ itself, and so that reader callbacks do not run under it.
    lock.unlock();
    for (auto& s : streams("")) s->push(": keep-alive\n");
    lock.lock();
  }
}

}  // namespace quillmar::sandbox
