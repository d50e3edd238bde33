// The command handlers and the process-wide values that several of them share.
//
// Adding a command handler: write it in its own file (login.cc, tail.cc, ...) with the
// signature below, and delete its placeholder from pending.cc. The dispatch table in frame.cc
// already routes the command name to it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quillmar::app {

// A command handler gets the arguments after the command name. It builds its own flag set,
// returns its failure and never prints it (the frame does).
using Args = std::vector<std::string>;
using Handler = base::Error (*)(const base::Context& ctx, const Args& args);

base::Error loginCmd(const base::Context& ctx, const Args& args);
base::Error tunnelCmd(const base::Context& ctx, const Args& args);
base::Error endpointsCmd(const base::Context& ctx, const Args& args);
base::Error tailCmd(const base::Context& ctx, const Args& args);
base::Error replayCmd(const base::Context& ctx, const Args& args);
base::Error exportCmd(const base::Context& ctx, const Args& args);
base::Error mcpCmd(const base::Context& ctx, const Args& args);
base::Error updateCmd(const base::Context& ctx, const Args& args);

// A subcommand of `endpoints`: the name help shows, the short alias it also answers to.
struct Subcommand {
  std::string_view name;
  std::string_view alias;
  Handler handler;
};
std::span<const Subcommand> endpointSubcommands();

// A usage error: "укажите адрес: --endpoint <токен или адрес приёма>" (exit code 2, also when
// wrapped).
const base::Error& errEndpointRequired();

// The device login's failures; their texts come from the reason catalogue
// ("msg.device.expired", "msg.device.denied", "msg.device.aborted"). Compare with base::is.
const base::Error& errDeviceExpired();
const base::Error& errDeviceDenied();
const base::Error& errDeviceAborted();

// "1 запрос", "3 запроса", "11 запросов": the count with the noun in its Russian plural form.
std::string requestsCount(int64_t n);

// Waits `d` or until `ctx` ends; the context's error if it ended first. Tests may replace it.
extern std::function<base::Error(const base::Context& ctx, base::Duration d)> sleepCtx;

// Opens `url` (http or https only) in the user's browser and returns at once; only a failure
// to start the browser is reported. Tests may replace it.
extern std::function<base::Error(const std::string& url)> openBrowser;

}  // namespace quillmar::app
