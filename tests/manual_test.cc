// The generated manual pages as groff renders them: no warning, and everything the programs'
// own help shows (commands, flags, exit codes, examples) is on the page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "support/process.h"

namespace quillmar::testsupport {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;

const fs::path kDocs = testpaths::kDocsDir;
const Millis kLimit{20000};

// The page as plain text, lines long enough not to wrap. preconv (-k) reads the UTF-8 source.
RunResult render(const std::string& page, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"-k", "-man", "-Tutf8", "-rLL=400n", "-P-cbou"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back((kDocs / "man" / (page + ".1")).string());
  return run("/usr/bin/groff", args, {.env = TempHome().env(), .timeout = kLimit});
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The lines under the heading `title` (a section, or a subsection indented by three, maybe
// followed by an alias in brackets) up to the next heading indented no deeper.
std::string part(const std::string& text, const std::string& title) {
  const size_t indent = title.find_first_not_of(' ');
  std::string out;
  bool inside = false;
  for (const std::string& l : lines(text)) {
    size_t at = l.find_first_not_of(' ');
    if (inside && at != std::string::npos && at <= indent) break;
    if (inside) out += l + "\n";
    if (l == title || l.starts_with(title + " (")) inside = true;
  }
  return out;
}

// "  -name type" lines of a -h listing (or "  --name VALUE" of the sandbox's): the flag names.
std::vector<std::string> listedFlags(const std::string& listing) {
  std::vector<std::string> out;
  for (const std::string& l : lines(listing)) {
    if (!l.starts_with("  -")) continue;
    size_t begin = l.find_first_not_of('-', 2);
    out.push_back(l.substr(begin, l.find(' ', begin) - begin));
  }
  return out;
}

std::string spelled(const std::string& name) { return (name.size() == 1 ? "-" : "--") + name; }

TEST(ManualPages, GroffFindsNothingToWarnAbout) {
  for (const char* page : {"quillmar", "quillmar-sandbox"}) {
    RunResult r = render(page, {"-ww", "-z"});
    EXPECT_EQ(r.exitCode, 0) << page;
    EXPECT_EQ(r.err, "") << page;
  }
}

TEST(ManualPages, ClientPageShowsEveryCommandWithTheFlagsItsHelpLists) {
  RunResult page = render("quillmar");
  ASSERT_EQ(page.exitCode, 0) << page.err;
  for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "EXIT STATUS",
                              "ENVIRONMENT", "FILES", "EXAMPLES"}) {
    EXPECT_THAT(lines(page.out), Contains(std::string(section))) << section;
  }
  EXPECT_THAT(page.out, HasSubstr("quillmar - клиент сервиса приёма вебхуков"));

  RunResult help =
      run(testpaths::kQuillmarExe, {"help"}, {.env = TempHome().env(), .timeout = kLimit});
  std::vector<std::vector<std::string>> commands;
  bool inList = false;
  for (const std::string& l : lines(help.out)) {
    if (l == "Команды:") inList = true;
    if (l.empty()) inList = false;
    if (inList && l.starts_with("  ") && l[2] != ' ')
      commands.push_back({l.substr(2, l.find(' ', 2) - 2)});
  }
  ASSERT_EQ(commands.size(), 10u) << help.out;
  commands.push_back({"endpoints", "create"});
  commands.push_back({"endpoints", "delete"});
  const std::string section = part(page.out, "COMMANDS");
  for (std::vector<std::string> words : commands) {
    std::string title;
    for (const std::string& w : words) title += (title.empty() ? "" : " ") + w;
    std::string text = part(section, "   " + title);
    ASSERT_NE(text, "") << "no subsection " << title;
    words.push_back("-h");
    RunResult listing =
        run(testpaths::kQuillmarExe, words, {.env = TempHome().env(), .timeout = kLimit});
    for (const std::string& flag : listedFlags(listing.err)) {
      EXPECT_THAT(text, HasSubstr("       " + spelled(flag))) << title;
    }
  }

  const std::string examples = part(page.out, "EXAMPLES");
  for (const std::string& l : lines(help.out)) {
    if (l.starts_with("  quillmar ")) {
      EXPECT_THAT(examples, HasSubstr(l.substr(2))) << l;
    }
  }
  const std::string codes = part(page.out, "EXIT STATUS");
  for (const char* code : {"0", "1", "2", "3", "4", "5"}) {
    EXPECT_THAT(codes, ContainsRegex("(^|\n) +" + std::string(code) + " +[^ ]")) << code;
  }
  const std::string environment = part(page.out, "ENVIRONMENT");
  EXPECT_THAT(environment, ContainsRegex("QUILLMAR_REQUEST_TIMEOUT\n +по умолчанию 15s\n"));
  EXPECT_THAT(environment, ContainsRegex("QUILLMAR_MCP_LOG_ENTRIES\n +по умолчанию 500\n"));
  EXPECT_THAT(part(page.out, "FILES"), HasSubstr("~/.config/quillmar/config.json"));
}

TEST(ManualPages, SandboxPageShowsEveryFlagItsHelpLists) {
  RunResult page = render("quillmar-sandbox");
  ASSERT_EQ(page.exitCode, 0) << page.err;
  RunResult help =
      run(testpaths::kSandboxExe, {"--help"}, {.env = TempHome().env(), .timeout = kLimit});
  std::vector<std::string> flags = listedFlags(help.out);
  ASSERT_GT(flags.size(), 20u) << help.out;
  std::string options = part(page.out, "OPTIONS");
  for (const std::string& l : lines(help.out)) {
    if (!l.starts_with("  --")) continue;
    // "--listen ADDR:PORT": the flag and the upper-case word for its value, if it takes one.
    std::istringstream words(l);
    std::string flag, value;
    words >> flag >> value;
    bool metavar = !value.empty() &&
                   value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ:") == std::string::npos;
    EXPECT_THAT(lines(options), Contains("       " + flag + (metavar ? " " + value : ""))) << l;
  }
  EXPECT_THAT(options, HasSubstr("(default 127.0.0.1:8790; port 0 picks a free one)"));
}

}  // namespace
}  // namespace quillmar::testsupport
