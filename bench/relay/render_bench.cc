// The cost of rendering one stored request for the live feed: the summary line and the body
// preview of a 4 KiB JSON body, beside the cost of writing what each renders. That feed is for
// people reading a terminal (scripts take --json, which renders neither), so writing into a
// terminal is the reference; a pipe and /dev/null show the floor of a write(2).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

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
      body += "{\"sku\":\"A-" + std::to_string(i) + "\",\"qty\":" + std::to_string(i % 7) +
              ",\"note\":\"Заказ\"}";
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

enum class Sink { Terminal, Pipe, DevNull };

// A place to write to, with a thread that reads everything written so that writes never wait
// for room; the reader's time is not the writer's CPU time, which is what is compared.
class Output {
 public:
  explicit Output(Sink sink) {
    if (sink == Sink::DevNull) {
      write_ = ::open("/dev/null", O_WRONLY);
      return;
    }
    if (sink == Sink::Terminal) {
      // A pseudo-terminal with the default line discipline, as under a terminal emulator.
      read_ = ::posix_openpt(O_RDWR | O_NOCTTY);
      if (read_ < 0 || ::grantpt(read_) != 0 || ::unlockpt(read_) != 0) std::abort();
      write_ = ::open(::ptsname(read_), O_WRONLY | O_NOCTTY);
    } else {
      int ends[2];
      if (::pipe(ends) != 0) std::abort();
      read_ = ends[0];
      write_ = ends[1];
    }
    // Ends when the writing side closes: end of file for a pipe, EIO for a terminal.
    drain_ = std::thread([fd = read_] {
      char buffer[65536];
      while (::read(fd, buffer, sizeof buffer) > 0) {
      }
    });
  }
  ~Output() {
    ::close(write_);
    if (drain_.joinable()) drain_.join();
    if (read_ >= 0) ::close(read_);
  }
  int fd() const { return write_; }

 private:
  int read_ = -1;
  int write_ = -1;
  std::thread drain_;
};

enum class Text { Line, Preview };

void BM_Write(benchmark::State& state, Text which, Sink sink) {
  const std::string text = which == Text::Line
                               ? quillmar::render::requestLine(sample()) + "\n"
                               : quillmar::render::bodyPreview(sample(), 4096) + "\n";
  Output out(sink);
  for (auto _ : state) {
    if (::write(out.fd(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      state.SkipWithError("short write");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(BM_Write, line_to_terminal, Text::Line, Sink::Terminal);
BENCHMARK_CAPTURE(BM_Write, preview_to_terminal, Text::Preview, Sink::Terminal);
BENCHMARK_CAPTURE(BM_Write, line_to_pipe, Text::Line, Sink::Pipe);
BENCHMARK_CAPTURE(BM_Write, preview_to_pipe, Text::Preview, Sink::Pipe);
BENCHMARK_CAPTURE(BM_Write, line_to_devnull, Text::Line, Sink::DevNull);

}  // namespace

BENCHMARK_MAIN();
