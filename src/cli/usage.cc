/*
 * Marks invocation mistakes as usage errors on top of the flag parser, with parseArgs parsing
 * twice so that flags may stand on either side of the one positional argument.
 */
#include "cli/usage.h"

namespace quillmar::cli {

base::Error usageError::Wrap(base::Error err) {
  std::string message = err.message();
  return base::Error::With(usageError{err}, std::move(message), {err});
}

base::Error usagef(std::string_view format, std::span<const base::FormatArg> args) {
  std::vector<base::Error> causes;
  for (const base::FormatArg& arg : args) {
    // An argument that is an empty error adds no cause.
    if (const base::Error* err = arg.error(); err && *err) causes.push_back(*err);
  }
  return usageError::Wrap(base::Error::Wrap(base::formatf(format, args), std::move(causes)));
}

base::Status parseFlags(FlagSet& flags, std::span<const std::string> args) {
  base::Status err = flags.parse(args);
  // ErrHelp has to pass unwrapped, or asking for help would count as a mistake.
  if (!err || base::is(err, ErrHelp)) return err;
  return usageError::Wrap(err);
}

base::Result<std::string> parseArgs(FlagSet& flags, std::span<const std::string> args) {
  if (base::Status err = parseFlags(flags, args)) return base::fail(err);
  if (flags.args().empty()) return std::string();
  // parse() replaces args(), so keep the leftovers before parsing the flags after them.
  const std::vector<std::string> rest = flags.args();
  // Both passes write to the same variables, so in --limit 3 ab --headers both flags take effect.
  if (base::Status err = parseFlags(flags, std::span(rest).subspan(1))) return base::fail(err);
  if (!flags.args().empty()) {
    std::string extra;
    for (const std::string& a : flags.args()) extra += (extra.empty() ? "" : " ") + a;
    return base::fail(usagef("лишние аргументы: %s", extra));
  }
  return rest[0];
}

}  // namespace quillmar::cli
