#include "sandbox/hooks.h"

#include <algorithm>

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

HttpResponse applyFault(const Fault& fault, HttpResponse answer) {
  for (const Pair& h : fault.headers) answer.headers.push_back(h);
  answer.delay = fault.delay;
  answer.drop = fault.drop;
  return answer;
}

HttpResponse faultAnswer(const Fault& fault) {
  HttpResponse r;
  r.status = fault.status.value_or(500);
  r.headers = fault.headers;
  r.body = fault.body;
  r.delay = fault.delay;
  r.drop = fault.drop;
  return r;
}

void ReceivedLog::add(HttpRequest request) {
  if (request.body.size() > kMaxBody) {
    request.body.resize(kMaxBody);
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
