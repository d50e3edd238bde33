// Throughput of terminal-safe text on 1 MiB inputs. Text that needs no escaping is the common
// case and should run at copy speed (target: at least 1 GB/s); the plain copy of the same input
// is the reference in the same run.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "termsafe/termsafe.h"

namespace {

constexpr size_t kSize = 1 << 20;

std::string repeatTo(const std::string& unit) {
  std::string out;
  while (out.size() + unit.size() <= kSize) out += unit;
  return out;
}

const std::string& asciiText() {
  static const std::string text =
      repeatTo("POST /webhook/orders?id=42 HTTP/1.1 content-type: application/json {\"ok\":true} ");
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

// The console report, then each benchmark's throughput as a share of the plain copy measured in
// the same run, which stays comparable across machines where absolute speeds drift.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(1) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto reference = rates_.find("BM_CopyReference");
    if (reference == rates_.end() || reference->second <= 0) return;
    for (const auto& [name, rate] : rates_) {
      fmt::print("{:<24} {:10.1f} MB/s  {:6.2f}% of copy\n", name, rate / 1e6,
                 100 * rate / reference->second);
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
