// The live event streams of endpoints: each open stream is a ChunkSource that the store's ingest
// feeds with one server-sent event per stored request. Networking-free and never blocking: a
// stream whose reader falls too far behind is ended instead of slowing ingest or other readers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sandbox/exchange.h"

namespace quillmar::sandbox {

struct StreamSettings {
  std::chrono::seconds keepAlive{30};  // a comment line this often on every stream
  size_t maxQueued = 65536;            // pieces a stream may hold for a slow reader (~3 MiB)
};

class EventStream;

class StreamHub {
 public:
  explicit StreamHub(StreamSettings settings);
  ~StreamHub();  // ends every stream
  StreamHub(const StreamHub&) = delete;
  StreamHub& operator=(const StreamHub&) = delete;

  // A stream of the announcements of `token` from now on.
  std::shared_ptr<ChunkSource> open(const std::string& token);
  // "event: request" with the request number, to every stream of `token`.
  void announce(const std::string& token, int64_t id);
  // Sends `text` as it is to every stream of `token` (test hook).
  void sendRaw(const std::string& token, const std::string& text);
  // Ends the streams of `token` (endpoint deleted, test hook), or of every endpoint.
  void end(const std::string& token);
  void endAll();
  // Stops or resumes the keep-alive comments (test hook).
  void setKeepAlive(bool on);
  // Open streams of `token`.
  size_t count(const std::string& token);

 private:
  // The live streams of `token` (all endpoints when empty); forgets ended ones.
  std::vector<std::shared_ptr<EventStream>> streams(const std::string& token);
  void keepAliveLoop(std::stop_token stop);

  StreamSettings settings_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::weak_ptr<EventStream>>> streams_;
  bool keepAlive_ = true;
  std::condition_variable_any tick_;
  std::jthread keepAliveThread_;
};

}  // namespace quillmar::sandbox
