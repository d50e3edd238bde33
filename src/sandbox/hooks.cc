#include "sandbox/hooks.h"

#include <algorithm>
#include <memory>

namespace quillmar::sandbox {

void FaultTable::add(Fault fault) {
  std::lock_guard lock(mu_);
  faults_.push_back(std::move(fault));
}

void FaultTable::clear() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

std::optional<Fault> FaultTable::take(const std::string& method, const std::string& path) {
  std::lock_guard lock(mu_);
  if (faults_.empty()) return std::nullopt;
  auto it = std::find_if(faults_.begin(), faults_.end(), [&](const Fault& f) {
    return f.path == path && (f.method.empty() || f.method == method);
  });
  if (it == faults_.end()) return std::nullopt;
  Fault taken = *it;
  if (--it->count <= 0) faults_.erase(it);
  return taken;
}

namespace {

// Hands out fixed pieces one at a time; the server asks for them one after another.
class PieceList final : public ChunkSource {
 public:
  explicit PieceList(const std::vector<std::string>& pieces) : pieces_(pieces.begin(), pieces.end()) {}

  void next(Give give) override {
    if (pieces_.empty()) return give(std::nullopt);
    std::string piece = std::move(pieces_.front());
    pieces_.pop_front();
    give(std::move(piece));
  }

 private:
  std::deque<std::string> pieces_;
};

// The first `limit` bytes of another source, gathered into one piece: the server cuts the
// connection after the first piece of a dropped answer, so the peer gets exactly those bytes.
class FirstBytes final : public ChunkSource, public std::enable_shared_from_this<FirstBytes> {
 public:
  FirstBytes(std::shared_ptr<ChunkSource> inner, size_t limit) : inner_(std::move(inner)), limit_(limit) {}

  void next(Give give) override {
    if (done_) return give(std::nullopt);
    inner_->next([self = shared_from_this(), give = std::move(give)](std::optional<std::string> piece) {
      if (piece) self->gathered_.append(*piece, 0, self->limit_ - self->gathered_.size());
      if (piece && self->gathered_.size() < self->limit_) return self->next(give);
      self->done_ = true;
      give(std::move(self->gathered_));
    });
  }

 private:
  std::shared_ptr<ChunkSource> inner_;
  size_t limit_;
  std::string gathered_;
  bool done_ = false;
};

}  // namespace

HttpResponse applyFault(const Fault& fault, HttpResponse answer) {
  for (const Pair& h : fault.headers) answer.headers.push_back(h);
  answer.delay = fault.delay;
  answer.drop = fault.drop;
  if (fault.chunks) answer.chunks = std::make_shared<PieceList>(*fault.chunks);
  if (fault.cutAfter && answer.chunks) {
    answer.chunks = std::make_shared<FirstBytes>(std::move(answer.chunks), *fault.cutAfter);
    answer.drop = true;
  }
  return answer;
}

HttpResponse faultAnswer(const Fault& fault) {
  HttpResponse r;
  r.status = fault.status.value_or(500);
  r.body = fault.body;
  return applyFault(fault, std::move(r));
}

void ReceivedLog::add(HttpRequest request) {
  if (request.body.size() > kMaxBody) {
    request.body.resize(kMaxBody);
    // A shortened string keeps its whole allocation: without this each entry could hold the
    // full body it was cut from.
    request.body.shrink_to_fit();
    request.bodyTruncated = true;
  }
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(request));
  while (entries_.size() > kMaxEntries) entries_.pop_front();
}

std::vector<HttpRequest> ReceivedLog::all() const {
  std::lock_guard lock(mu_);
  return {entries_.begin(), entries_.end()};
}

void ReceivedLog::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

}  // namespace quillmar::sandbox
