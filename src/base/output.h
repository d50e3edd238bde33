// Whole-line output. Every line the program prints leaves at once with one write(2), so lines
// from concurrent tasks may interleave but never mix, and pipes see them immediately.
#pragma once

#include <string_view>

namespace quillmar::base {

// Writes all of `text` to the file descriptor, retrying short writes and EINTR. Failures (a
// closed pipe) are ignored: there is nobody left to tell.
void writeAll(int fd, std::string_view text);
inline void writeStdout(std::string_view text) { writeAll(1, text); }
inline void writeStderr(std::string_view text) { writeAll(2, text); }

}  // namespace quillmar::base
