// Invocation mistakes and the argument parsing every command handler shares. A usageError
// anywhere in an error's cause chain makes the program exit with code 2.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/printf.h"
#include "cli/flags.h"

namespace quillmar::cli {

// The payload that marks a mistake in the invocation (flags, arguments, missing values). Its
// error's message is the wrapped error's message, and the wrapped error is its cause.
struct usageError {
  base::Error err;

  static base::Error Wrap(base::Error err);
};

// Formats like base::formatf and returns the text as a usageError. Error values are kept as
// causes, so usagef("...: %w", err) still matches what `err` matches.
base::Error usagef(std::string_view format, std::span<const base::FormatArg> args);

template <class... A>
requires(std::constructible_from<base::FormatArg, const A&>&&...) base::Error
    usagef(std::string_view format, const A&... args) {
  const std::array<base::FormatArg, sizeof...(A)> list{base::FormatArg(args)...};
  return usagef(format, std::span<const base::FormatArg>(list));
}

// Parses flags: success gives no error, a help request returns ErrHelp unchanged, any other
// failure comes back wrapped in a usageError.
base::Status parseFlags(FlagSet& flags, std::span<const std::string> args);

// For commands with one positional argument (an endpoint token, a request number), which may
// stand before, between or after the flags. Gives the positional argument, or "" when there is
// none; more than one is the usage error "лишние аргументы: ..." naming the extra ones.
base::Result<std::string> parseArgs(FlagSet& flags, std::span<const std::string> args);

}  // namespace quillmar::cli
