// Throughput of terminal-safe text on 1 MiB inputs. Text that needs no escaping is the common
// case and should run at copy speed (target: at least 1 GB/s); the plain copy of the same input
// is the reference in the same run.
#include <benchmark/benchmark.h>

#include <string>

#include "termsafe/termsafe.h"

namespace {

constexpr size_t kSize = 1 << 20;

std::string repeatTo(const std::string& unit) {
  std::string out;
  while (out.size() + unit.size() <= kSize) out += unit;
  return out;
}

const std::string& asciiText() {
  static const std::string text = repeatTo("POST /webhook/orders?id=42 HTTP/1.1 content-type: application/json {\"ok\":true} ");
  return text;
}
const std::string& cyrillicText() {
  static const std::string text = repeatTo("Заказ оплачен, доставка завтра утром. ");
  return text;
}
const std::string& controlText() {
  static const std::string text = repeatTo("\x1b[31mred\x1b[0m line\r\n\ttab \x07 bell ");
  return text;
}

void run(benchmark::State& state, const std::string& input, bool keepNewlines) {
  for (auto _ : state) {
    std::string out = quillmar::termsafe::String(input, keepNewlines);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * input.size());
}

void BM_CopyReference(benchmark::State& state) {
  for (auto _ : state) {
    std::string out(asciiText());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * asciiText().size());
}
void BM_Ascii(benchmark::State& state) { run(state, asciiText(), false); }
void BM_Cyrillic(benchmark::State& state) { run(state, cyrillicText(), false); }
void BM_Controls(benchmark::State& state) { run(state, controlText(), false); }
void BM_ControlsMultiLine(benchmark::State& state) { run(state, controlText(), true); }

BENCHMARK(BM_CopyReference);
BENCHMARK(BM_Ascii);
BENCHMARK(BM_Cyrillic);
BENCHMARK(BM_Controls);
BENCHMARK(BM_ControlsMultiLine);

}  // namespace

BENCHMARK_MAIN();
