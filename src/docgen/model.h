// What manual pages and shell completions describe, read from the programs themselves: the
// client's help text, dispatch table and flag sets, the sandbox's flag listing. Nothing here
// restates a command, a flag or a text of theirs; when the programs change, the pages and the
// completions change with them at the next build.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "cli/flags.h"

namespace quillmar::docgen {

struct Flag {
  std::string name{};   // without dashes
  std::string value{};  // the word for its value ("string", "FILE"); empty for a switch
  std::string help{};   // what the listing says, with the default it shows
  cli::Completion completion{};

  // "--name", or "-o" for a one-letter name: how people write it.
  std::string spelled() const;
};

// A command, or a program of flags only. A program with commands holds them as subcommands.
struct Command {
  std::string name{};
  std::string alias{};  // another name it answers to, or empty
  std::string summary{};
  std::vector<Flag> flags{};
  cli::Completion argument{};  // what the argument after the flags names
  std::vector<Command> subcommands{};
};

// A block of a help text: a heading with its entries ("Команды:", "  login  войти ..."), or a
// paragraph whose indented lines are to be kept as they stand.
struct Block {
  std::string heading;  // without the colon; empty for a paragraph
  std::vector<std::string> lines;
};

// An entry of a heading's block: its first word and the rest, continuation lines joined.
struct Entry {
  std::string term;
  std::string text;
};

// The help text cut into its blocks; the first line ("quillmar — ...") is the title.
struct HelpText {
  std::string title;
  std::vector<Block> blocks;

  // The block under `heading`, or nullptr.
  const Block* section(std::string_view heading) const;
};

HelpText parseHelp(std::string_view text);
std::vector<Entry> entries(const Block& block);

// The client: its commands as the help text names and describes them, each with the flags and
// argument its handler declares (found by running the handler under a flag-set inspector). A
// command that the help names but the dispatch table lacks is an error.
base::Result<Command> clientProgram(const HelpText& help);

// The sandbox: its flags as its --help listing shows them.
base::Result<Command> sandboxProgram();

}  // namespace quillmar::docgen
