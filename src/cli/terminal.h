// The terminal side of interactive commands: whether standard input is a terminal, and reading
// one line from it, visibly or without echo (for tokens). Reads are bounded in length and end
// when the context ends.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace quillmar::cli {

// The input ended before anything was read.
extern const base::Error ErrEndOfInput;  // "EOF"

bool isTerminal(int fd);
bool stdinIsTerminal();

// Reads one line from `fd` byte by byte, so nothing after the line feed is consumed. The line
// feed and a carriage return before it are not part of the result. End of input after some
// text gives that text; end of input before any gives ErrEndOfInput. A line longer than
// `maxBytes` fails. Ends with the context's error when `ctx` ends first.
base::Result<std::string> readLine(const base::Context& ctx, int fd, size_t maxBytes);

// Like readLine, with the terminal's echo switched off for the read. The terminal's previous
// mode is restored on every path out, also when the process is interrupted or terminated by a
// signal during the read. `prompt` goes to standard output only once echo is off, so that
// nothing typed as soon as it appears is shown.
base::Result<std::string> readHiddenLine(const base::Context& ctx, int fd, size_t maxBytes,
                                         std::string_view prompt = {});

}  // namespace quillmar::cli
