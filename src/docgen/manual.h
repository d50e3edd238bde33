// Manual pages in the man macros, UTF-8 (their first line tells man so).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "docgen/model.h"

namespace quillmar::docgen {

// What the client's page tells besides its help text and flags.
struct ClientFacts {
  std::string version;
  std::string configPath;  // the configuration file's default path, "~/.config/..."
  std::vector<std::pair<std::string, std::string>> settings;  // variable, default
};

// quillmar(1): name, synopsis, description, one subsection per command with its flags, exit
// codes, environment, files and examples.
std::string clientManual(const HelpText& help, const Command& program, const ClientFacts& facts);

// quillmar-sandbox(1): name, synopsis, description, options, exit status and examples.
std::string sandboxManual(const Command& program, std::string_view version);

}  // namespace quillmar::docgen
