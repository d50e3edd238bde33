#include "cli/progress.h"

#include "base/output.h"
#include "cli/terminal.h"

namespace quillmar::cli {

ProgressLine::ProgressLine(std::chrono::milliseconds every, bool enabled)
    : every_(every),
      shown_(enabled && isTerminal(2)),
      lastDraw_(std::chrono::steady_clock::now()) {}

bool ProgressLine::due(bool last) {
  if (!shown_) return false;
  auto now = std::chrono::steady_clock::now();
  if (drawn_ && !last && now - lastDraw_ < every_) return false;
  lastDraw_ = now;
  return true;
}

// Over the old text, then clearing the rest: the line never flickers empty between two draws.
void ProgressLine::draw(std::string_view text) {
  std::string line = "\r";
  line += text;
  line += "\x1b[K";
  base::writeStderr(line);
  drawn_ = true;
}

void ProgressLine::erase() {
  if (drawn_) base::writeStderr("\r\x1b[K");
  drawn_ = false;
}

}  // namespace quillmar::cli
