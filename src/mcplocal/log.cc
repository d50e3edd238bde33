/*
 * Turns each log call into one text line of time, level, message and attributes, quoting the
 * values that need it, and hands the finished line to the sink in a single call; without a sink
 * nothing is formatted.
 */
#include "mcplocal/log.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

#include "base/quote.h"

namespace quillmar::mcplocal {

namespace {

// Local time, RFC 3339 with milliseconds: 2026-03-01T14:03:07.512+03:00.
std::string now() {
  auto t = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  // tm_gmtoff is in seconds and is cut to minutes here: -12600 becomes -210, printed as -03:30.
  long off = tm.tm_gmtoff / 60;
  std::string zone = off == 0 ? "Z"
                              : fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+',
                                            std::abs(off) / 60, std::abs(off) % 60);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis, zone);
}

// Plain when it reads back unambiguously, else quoted with escapes.
std::string value(std::string_view v) {
  bool plain = !v.empty();
  // unsigned char keeps UTF-8 bytes from 0x80 up positive; as signed values they would compare
  // below the space and force quoting.
  for (unsigned char c : v) {
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) plain = false;
  }
  return plain ? std::string(v) : base::quote(v);
}

}  // namespace

void logger::write(std::string_view level, std::string_view msg, Attrs attrs) const {
  if (!sink_) return;
  std::string line = "time=" + now() + " level=" + std::string(level) + " msg=" + value(msg);
  for (const auto& [key, v] : attrs) line += " " + std::string(key) + "=" + value(v);
  line += "\n";
  (void)sink_(line);
}

}  // namespace quillmar::mcplocal
