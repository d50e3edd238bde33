// The cost of rendering one stored request for the live feed: the summary line and the body
// preview of a 4 KiB JSON body. The reference in the same run is writing such a line to
// /dev/null, which every rendered request costs anyway; rendering should stay well under it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "base/base64.h"
#include "render/render.h"

namespace {

using quillmar::apiclient::Request;

const Request& sample() {
  static const Request r = [] {
    Request q;
    q.ID = 123456;
    q.ReceivedAt = quillmar::base::Time::Now();
    q.Method = "POST";
    q.Path = "/t/0123456789abcdef/webhooks/orders";
    q.ResponseStatus = 200;
    q.RemoteIP = "203.0.113.7";
    std::string body = "{\"items\":[";
    for (int i = 0; body.size() < 4000; ++i) {
      if (i) body += ",";
      body += "{\"sku\":\"A-" + std::to_string(i) + "\",\"qty\":" + std::to_string(i % 7) + ",\"note\":\"Заказ\"}";
    }
    body += "]}";
    q.BodySize = static_cast<int64_t>(body.size());
    q.BodyBase64 = quillmar::base::base64::encode(body);
    return q;
  }();
  return r;
}

void BM_RequestLine(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(quillmar::render::requestLine(sample()));
}
BENCHMARK(BM_RequestLine);

void BM_BodyPreview4KiBJSON(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(quillmar::render::bodyPreview(sample(), 4096));
}
BENCHMARK(BM_BodyPreview4KiBJSON);

// Reference: one write(2) of a summary-sized line, what printing every request costs.
void BM_WriteLineReference(benchmark::State& state) {
  int fd = ::open("/dev/null", O_WRONLY);
  const std::string line = quillmar::render::requestLine(sample()) + "\n";
  for (auto _ : state) benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  ::close(fd);
}
BENCHMARK(BM_WriteLineReference);

}  // namespace

BENCHMARK_MAIN();
