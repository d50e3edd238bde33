// The account side of the client: signing in (login.cc, device_login.cc), the endpoint commands
// (endpoints.cc) and the helpers every command that works on the account shares (commands.cc).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "apiclient/client.h"
#include "apiclient/records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/strings.h"
#include "cli/flags.h"
#include "clientconfig/config.h"
#include "json/json.h"
#include "quillmar/commands.h"

namespace quillmar::app {

// Where prompts and interactive text go; each call is written at once.
using Output = std::function<void(std::string_view text)>;

// Standard output as an Output.
void writeOut(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Shared by the account commands (commands.cc)

using base::trimSpace;

// QUILLMAR_TOKEN without white space at both ends; empty when it is not set.
std::string tokenFromEnvironment();

// QUILLMAR_TOKEN (trimmed) when set, else the saved token; empty when neither is there.
std::string envOrSavedToken(const clientconfig::Config& cfg);

// The API client for the resolved origin, acting with QUILLMAR_TOKEN (trimmed) when set, else
// with the saved token. Without either: "сначала выполните quillmar login".
base::Result<apiclient::Client> authedClient(std::string_view serverFlag);

// Declares --server, the service's origin for this one command, on a command's flags.
void serverFlag(cli::FlagSet& fs, std::string& server);

// The endpoint token the user meant: the text itself, the segment after "/t/" of an ingest URL
// (any host), or, for an empty text, the account's only endpoint. Several endpoints give a
// usage error that wraps errEndpointRequired and points at `quillmar endpoints`.
base::Result<std::string> endpointToken(const base::Context& ctx, const apiclient::Client& client,
                                        std::string_view text);

// An ingest URL the service gave as a path ("/t/...") completed with the client's origin.
std::string completeIngestURL(std::string_view origin, std::string_view url);

// Writes `json` (already encoded) and a line feed to standard output in one write.
base::Status printJSONText(std::string_view json);

// `value` as JSON on standard output, two spaces per level, with a final line feed.
template <class T>
base::Status printJSON(const T& value) {
  return printJSONText(json::encode(value, {.indent = "  "}));
}

// ---------------------------------------------------------------------------------------------
// Login (login.cc, device_login.cc)

// The token typed or piped in: QUILLMAR_TOKEN (trimmed) when set; else standard input read to
// its end but at most QUILLMAR_MAX_TOKEN_BYTES, when `fromStdin` or when it is not a terminal;
// else one hidden line after a prompt naming the origin's token page.
base::Result<std::string> readToken(const base::Context& ctx, std::string_view origin,
                                    bool fromStdin);

// `text` trimmed; empty gives "токен не задан".
base::Result<std::string> nonEmptyToken(std::string_view text);

// Whether standard input is a terminal.
bool interactive();

// Asks how to sign in and reads one line from `input`: "2" chooses the token prompt (false),
// anything else, end of input and read failures included, the browser (true).
bool chooseLogin(const base::Context& ctx, int input, const Output& out);

// The device login: asks the service for a code, shows the confirmation page and the code
// (opening the browser when `openPage`), waits for the confirmation and gives the new token.
base::Result<std::string> deviceLogin(const base::Context& ctx, const apiclient::Client& client,
                                      const Output& out, bool openPage);

// Polls for the token of `code` by the service's pace: the first poll one delay after the code
// was shown, the deadline checked after each unsuccessful poll. Waits go through sleepCtx.
base::Result<apiclient::DeviceToken> pollDevice(const base::Context& ctx,
                                                const apiclient::Client& client,
                                                const apiclient::DeviceCode& code);

// The confirmation page the service named: a path is completed with the origin; only http and
// https URLs with a host are accepted, in their normalised form.
base::Result<std::string> verificationURL(std::string_view origin, std::string_view fromService);

// The line that tells how long the new token lives and where to revoke it.
std::string tokenLifetime(const apiclient::DeviceToken& token, std::string_view origin);

// "linux/<architecture>" of this build, as sent in DeviceInfo.
std::string_view buildOS();
// The architecture alone: "amd64", "arm64".
std::string_view buildArch();

// ---------------------------------------------------------------------------------------------
// Endpoints (endpoints.cc)

base::Error endpointCreateCmd(const base::Context& ctx, const Args& args);
base::Error endpointDeleteCmd(const base::Context& ctx, const Args& args);

// Asks whether to delete the endpoint `token` (described by name and date when the account's
// list has it) and reads one answer from `input`: y, yes, д or да in any letter case mean yes.
bool confirmDelete(const base::Context& ctx, const apiclient::Client& client,
                   std::string_view token, int input, const Output& out);

}  // namespace quillmar::app
