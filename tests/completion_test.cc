// The generated shell completions in real shells: bash through the function its script
// registers, for a table of command lines; zsh and fish checked for syntax and run for one line
// each. Endpoint tokens come from a real sandbox through the installed-like `quillmar` on PATH.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "account_sandbox.h"
#include "support/process.h"

namespace quillmar::testsupport {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

const fs::path kDocs = testpaths::kDocsDir;
const Millis kLimit{20000};
// The order is free: the first test sorts a copy, since bashRun() sorts what it prints. A command
// the script offers but this list lacks fails that test, and its flags would go unchecked.
const std::vector<std::string> kCommands = {"login",  "tunnel", "endpoints", "tail",   "replay",
                                            "export", "mcp",    "update",    "config", "version"};

// The name goes into the shell command unquoted, so it must be one plain word. The temporary home
// lasts until run() returns, because a temporary lives to the end of the whole expression.
bool have(const std::string& program) {
  return run("/bin/sh", {"-c", "command -v " + program}, {.env = TempHome().env()}).exitCode == 0;
}

// The words of `line` as bash hands them to a completion function: split at blanks, "=" a word
// of its own, and an empty word after a trailing blank.
std::vector<std::string> compWords(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) {
    // Only the first "=" splits a word. "--format=j" becomes "--format", "=", "j", so the word
    // being completed is "j"; "--format=" ends in "=", which is then the current word itself.
    size_t eq = w.find('=');
    if (eq == std::string::npos) {
      words.push_back(w);
      continue;
    }
    words.push_back(w.substr(0, eq));
    words.push_back("=");
    if (eq + 1 < w.size()) words.push_back(w.substr(eq + 1));
  }
  // The blank starts a new word: "quillmar " gives {"quillmar", ""} and completes the empty word
  // at index 1, while "quillmar ex" completes "ex" at the same index.
  if (line.ends_with(' ')) words.push_back("");
  return words;
}

// A user of the completions: an isolated home with `quillmar` on PATH (a link to the built
// client) and a configuration naming `server`, where given.
class Shell {
 public:
  // Without a server no configuration file is written, which is the state before a login. Both
  // values are pasted into the JSON as they are, so they must hold no quotes or backslashes.
  explicit Shell(const std::string& server = "", const std::string& token = "") {
    fs::create_directories(bin());
    fs::create_symlink(testpaths::kQuillmarExe, bin() / "quillmar");
    fs::create_symlink(testpaths::kSandboxExe, bin() / "quillmar-sandbox");
    if (!server.empty()) {
      writeFile(home_.configFile(), "{\"server\":\"" + server + "\",\"token\":\"" + token + "\"}");
      fs::permissions(home_.configFile(), fs::perms(0600));
    }
  }
  fs::path bin() const { return home_.root() / "bin"; }
  fs::path dir() const { return home_.root() / "work"; }
  Env env() const {
    Env e = home_.env();
    e["PATH"] = bin().string() + ":" + e["PATH"];
    e["TERM"] = "xterm";
    return e;
  }

  // The candidates that bash's completion function for the line's program offers, sorted.
  RunResult bashRun(const std::string& line) const {
    std::vector<std::string> words = compWords(line);
    // Bash takes the argument after the -c text as $0, so the script path is $1 and, once shifted
    // away, "$@" is the command line. "complete -p" prints the registration, whose second and
    // third words must be -F and the function name; anything else, such as an option ahead of -F,
    // exits with 3. The function then gets the program, the current word and the previous one, as
    // bash itself would pass them, and leaves its candidates in COMPREPLY.
    std::vector<std::string> args = {"--norc",
                                     "--noprofile",
                                     "-c",
                                     R"(source "$1"; shift
           COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
           set -- $(complete -p "$1")
           [[ $2 == -F ]] || exit 3
           "$3" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
           for c in "${COMPREPLY[@]}"; do printf '%s\n' "$c"; done | sort)",
                                     "bash",
                                     (kDocs / "bash" / words.front()).string()};
    args.insert(args.end(), words.begin(), words.end());
    fs::create_directories(dir());
    return run("/bin/bash", args, {.env = env(), .cwd = dir(), .timeout = kLimit});
  }
  std::vector<std::string> bash(const std::string& line) const {
    // A failed check here doesn't stop the caller, as the fatal ASSERT forms can't be used in a
    // function that returns a value. Standard error must be empty because a completion that prints
    // would garble the user's prompt.
    RunResult r = bashRun(line);
    EXPECT_EQ(r.exitCode, 0) << line << "\n" << r.err;
    EXPECT_EQ(r.err, "") << line;
    std::vector<std::string> out;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

 private:
  TempHome home_;
};

struct Case {
  std::string line;
  std::vector<std::string> offered;
};

TEST(BashCompletion, OffersCommandsSubcommandsFlagsAndTheirValues) {
  Shell shell;
  // One directory and two files let the table tell file completion from directory completion: -o
  // offers all three, --releases only "old".
  fs::create_directories(shell.dir() / "old");
  writeFile(shell.dir() / "requests.jsonl", "");
  writeFile(shell.dir() / "week.har", "");
  std::vector<std::string> commands = kCommands;
  std::sort(commands.begin(), commands.end());
  // ElementsAreArray compares in order, so each expected list is written sorted. An empty list
  // means bash ran the function without error and got nothing, since bash() also checks the exit
  // code.
  const std::vector<Case> cases = {
      {"quillmar ", commands},
      {"quillmar ex", {"export"}},
      {"quillmar export --f", {"--format", "--from"}},
      {"quillmar export -f", {}},  // flags are offered as people write them
      {"quillmar export --format ", {"har", "jsonl"}},
      {"quillmar export --format=", {"har", "jsonl"}},
      {"quillmar export --format=j", {"jsonl"}},
      {"quillmar export -format h", {"har"}},
      {"quillmar export -o ", {"old", "requests.jsonl", "week.har"}},
      {"quillmar export -o w", {"week.har"}},
      {"quillmar export --since 2h -o r", {"requests.jsonl"}},
      {"quillmar endpoints ", {"create", "delete", "list"}},
      {"quillmar endpoints c", {"create"}},
      {"quillmar endpoints --json ", {}},  // a subcommand comes first or not at all
      {"quillmar endpoints create --", {"--json", "--server"}},
      {"quillmar endpoints rm --", {"--server", "--yes"}},
      {"quillmar endpoints new --j", {"--json"}},
      {"quillmar login --server ", {}},
      {"quillmar login --t", {"--token", "--token-stdin"}},
      {"quillmar mcp --allow ", {}},
      {"quillmar version ", {}},
      {"quillmar nosuch --", {}},
      {"quillmar-sandbox --tls-", {"--tls-cert", "--tls-key"}},
      {"quillmar-sandbox --tls-key ", {"old", "requests.jsonl", "week.har"}},
      {"quillmar-sandbox --releases ", {"old"}},
      {"quillmar-sandbox --listen ", {}},
  };
  for (const Case& c : cases)
    EXPECT_THAT(shell.bash(c.line), ElementsAreArray(c.offered)) << c.line;
}

// Every flag that a command's own -h listing names, and no other, follows "--" or "-".
TEST(BashCompletion, OffersExactlyTheFlagsEachCommandLists) {
  Shell shell;
  std::vector<std::string> commands = kCommands;
  // Subcommands are checked as well; the space makes the loop below split them into two arguments.
  commands.insert(commands.end(), {"endpoints create", "endpoints delete"});
  for (const std::string& command : commands) {
    std::vector<std::string> args;
    std::istringstream words(command);
    for (std::string w; words >> w;) args.push_back(w);
    args.push_back("-h");
    RunResult help = run(testpaths::kQuillmarExe, args, {.env = shell.env(), .timeout = kLimit});
    std::vector<std::string> listed;
    std::istringstream in(help.err);
    for (std::string l; std::getline(in, l);) {
      if (!l.starts_with("  -")) continue;
      // For "  -format string" the name starts at 3 and the blank is at 9, so 6 characters are
      // taken: "format". With no blank, find() gives npos and the huge count takes the rest of the
      // line.
      std::string name = l.substr(3, l.find(' ', 3) - 3);
      listed.push_back((name.size() == 1 ? "-" : "--") + name);
    }
    std::vector<std::string> offered = shell.bash("quillmar " + command + " -");
    EXPECT_THAT(offered, UnorderedElementsAreArray(listed)) << command << "\n" << help.err;
  }
}

TEST(BashCompletion, OffersTheAccountsEndpointTokens) {
  AccountSandbox sandbox;
  Shell shell(sandbox.origin(), std::string(AccountSandbox::kToken));
  std::vector<std::string> tokens;
  for (int i = 0; i < 2; ++i) {
    std::string answer = sandbox.post("/api/v1/endpoints", "{}", true);
    size_t at = answer.find("\"token\":\"") + 9;
    tokens.push_back(answer.substr(at, answer.find('"', at) - at));
  }
  std::sort(tokens.begin(), tokens.end());
  // The prefix case takes 12 characters and expects one candidate, so the two tokens must differ
  // within them.
  const std::vector<Case> cases = {
      {"quillmar tail ", tokens},
      {"quillmar tail " + tokens[0].substr(0, 12), {tokens[0]}},
      {"quillmar tail --last 5 ", tokens},
      {"quillmar tail --json ", tokens},
      {"quillmar tail --endpoint ", tokens},
      {"quillmar tail " + tokens[0] + " ", {}},  // one argument at most
      {"quillmar export ", tokens},
      {"quillmar export --endpoint=", tokens},
      {"quillmar replay --endpoint ", tokens},
      {"quillmar replay ", {}},  // its argument is a request number
      {"quillmar tunnel --endpoint ", tokens},
      {"quillmar endpoints delete ", tokens},
      {"quillmar endpoints ", {"create", "delete", "list"}},
  };
  for (const Case& c : cases)
    EXPECT_THAT(shell.bash(c.line), ElementsAreArray(c.offered)) << c.line;
}

// A service that is down or never answers gives no candidates and no message, within the
// completion's own time limit.
TEST(BashCompletion, StaysSilentWhenTheServiceFailsOrHangs) {
  // Port 0 in the zeroed address lets the system pick a free port; getsockname() then writes the
  // chosen one back into addr, where the URL takes it from.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Connections wait in the backlog and are never answered.
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string silent = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  struct Service {
    std::string name, server;
  };
  for (const Service& s : std::vector<Service>{
           {"no login", ""}, {"refused", "http://127.0.0.1:1"}, {"never answers", silent}}) {
    Shell shell(s.server, "some-token");
    auto started = std::chrono::steady_clock::now();
    RunResult r = shell.bashRun("quillmar tail ");
    EXPECT_FALSE(r.timedOut) << s.name;
    // The bound is half of kLimit, so a completion that ends only because the test kills it can't
    // pass.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << s.name;
    EXPECT_EQ(r.exitCode, 0) << s.name;
    EXPECT_EQ(r.out, "") << s.name;
    EXPECT_EQ(r.err, "") << s.name;
  }
  ::close(listener);
}

TEST(ZshCompletion, ParsesAndCompletesACommandInARealZsh) {
  if (!have("zsh")) GTEST_SKIP() << "zsh is not installed (scripts/bootstrap installs it)";
  for (const char* program : {"quillmar", "quillmar-sandbox"}) {
    fs::path script = kDocs / "zsh" / (std::string("_") + program);
    RunResult syntax = run("/usr/bin/zsh", {"-n", script.string()}, {.env = TempHome().env()});
    EXPECT_EQ(syntax.exitCode, 0) << program << "\n" << syntax.err;
  }
  Shell shell;
  // -f keeps the user's startup files out, and -i with a terminal gives the line editor that Tab
  // needs.
  PtyProcess zsh("/usr/bin/zsh", {"-f", "-i"}, {.env = shell.env(), .timeout = kLimit});
  // -u takes the directories without asking about their owners, a question that would stall the
  // script, and -D writes no dump file.
  zsh.type("fpath=(" + (kDocs / "zsh").string() +
           " $fpath); autoload -Uz compinit; compinit -u -D; PS1='ready> '\n");
  ASSERT_TRUE(zsh.waitFor("ready> ", Millis(10000))) << zsh.output();
  // Only output after this point counts. The typed line ends in "h", so "har" can come only from
  // the completion.
  size_t from = zsh.output().size();
  zsh.type("quillmar export --format h\t");
  EXPECT_TRUE(zsh.waitFor("har", Millis(10000), from)) << zsh.output().substr(from);
  // \x15 is Ctrl+U, which clears the half-typed command before "exit". The literal is split
  // because a hex escape takes every hex digit after it, and "\x15e" would be one character.
  zsh.type(
      "\x15"
      "exit\n");
  zsh.wait();
}

TEST(FishCompletion, ParsesAndCompletesAFlagValueInARealFish) {
  if (!have("fish")) GTEST_SKIP() << "fish is not installed (scripts/bootstrap installs it)";
  Shell shell;
  for (const char* program : {"quillmar", "quillmar-sandbox"}) {
    fs::path script = kDocs / "fish" / (std::string(program) + ".fish");
    RunResult syntax =
        run("/usr/bin/fish", {"--no-config", "-n", script.string()}, {.env = shell.env()});
    EXPECT_EQ(syntax.exitCode, 0) << program << "\n" << syntax.err;
  }
  // "complete -C" prints the candidates for a given line, so fish needs no terminal here.
  RunResult r = run("/usr/bin/fish",
                    {"--no-config", "-c",
                     "source " + (kDocs / "fish" / "quillmar.fish").string() +
                         "; complete -C 'quillmar export --format '"},
                    {.env = shell.env(), .timeout = kLimit});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Each candidate, then a tab and the flag's help.
  std::vector<std::string> offered;
  std::istringstream in(r.out);
  // A line with no tab gives npos and is kept whole.
  for (std::string l; std::getline(in, l);) offered.push_back(l.substr(0, l.find('\t')));
  EXPECT_THAT(offered, UnorderedElementsAreArray({"jsonl", "har"})) << r.out;
}

}  // namespace
}  // namespace quillmar::testsupport
