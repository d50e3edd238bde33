// Shell completion scripts for bash, zsh and fish. Each offers a program's commands and
// subcommands where one is due, the flags of the command being typed, and for a flag's value or
// the argument what its declaration names: a few words, file or directory names, or the
// account's endpoint tokens, which it asks `quillmar endpoints --json` for with a short time
// limit, staying silent when that fails.
#pragma once

#include <string>

#include "docgen/model.h"

namespace quillmar::docgen {

std::string bashCompletion(const Command& program);
std::string zshCompletion(const Command& program);
std::string fishCompletion(const Command& program);

}  // namespace quillmar::docgen
