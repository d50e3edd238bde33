// The command frame: dispatch of the first argument to one command handler, the help text and
// version line, and the translation of a handler's error into one Russian line and an exit
// code. Handlers never print their final error and never end the process; the frame does both.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "quillmar/commands.h"

namespace quillmar::app {

// Runs one command: `args` are the process arguments without the program name. Removes the
// executable's ".old" leftover of a self-update, starts the update notice for commands that
// want it, calls the handler and runs the notice's finishing action.
base::Error run(const base::Context& ctx, const std::vector<std::string>& args);

// The handler that the dispatch table gives a command name, or nullptr for an unknown name.
Handler commandHandler(std::string_view command);

// What main does with run's result: prints "ошибка: <humanError>" on standard error unless
// there was no error or the error is a help request, and returns the exit code.
int finish(const base::Error& err);

// The Russian text shown to the user for an error, on one line and safe for a terminal (outside
// text in it passes through termsafe::String).
std::string humanError(const base::Error& err);

// 0 success or help, 1 other failure, 2 usage, 3 network, 4 authorisation, 5 not found.
int exitCode(const base::Error& err);

// True when the failure is about reaching the service or a target: the API client's
// server-unreachable and stream-idle errors, a network-level failure, an HTTP request failure
// or an expired deadline anywhere in the cause chain.
bool isNetworkError(const base::Error& err);

// The full help text (ends with a line feed) and the version line ("quillmar <version>
// [(<commit>)]\n").
std::string_view helpText();
std::string versionLine();

// The running executable's path with symbolic links resolved.
base::Result<std::string> executablePath();

// Deletes "<path of the running executable>.old", silently ignoring every failure.
void removeOldExecutable();

}  // namespace quillmar::app
