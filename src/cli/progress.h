// How far a long transfer has come (a download, an export), shown on one line of standard
// error: rewritten in place, at most once per interval so that a fast transfer does not spend
// its time drawing, and erased when done. Only on a terminal: pipes and files never see it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace quillmar::cli {

class ProgressLine {
 public:
  // Shown when `enabled` and standard error is a terminal; otherwise every call does nothing.
  explicit ProgressLine(std::chrono::milliseconds every, bool enabled = true);
  ~ProgressLine() { erase(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  bool shown() const { return shown_; }

  // Redraws the line with what `describe()` returns, unless the last draw is less than the
  // interval ago. `last` (the final figure) is drawn whenever it comes.
  template <class Describe>
  void update(Describe&& describe, bool last = false) {
    if (due(last)) draw(describe());
  }

  // Clears the line, so that what is written next starts on an empty one.
  void erase();

 private:
  bool due(bool last);
  void draw(std::string_view text);

  std::chrono::milliseconds every_;
  bool shown_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point lastDraw_;
};

}  // namespace quillmar::cli
