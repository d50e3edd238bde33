/*
 * Cuts a help text into a title and blocks at its empty lines, and a block into entries on
 * request. parseHelp gathers lines until an empty one and makes each group a heading's block or a
 * plain paragraph. The lines keep their indentation, because entries needs it to tell a new entry
 * from a continuation.
 */
#include "docgen/model.h"

#include "base/strings.h"

namespace quillmar::docgen {

using base::trimSpace;

namespace {

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    out.emplace_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return out;
}

// A heading is a line ending in ':' whose block goes on only with indented lines.
Block block(std::vector<std::string> lines) {
  // At least one line must follow, so a lone "Note:" stays a paragraph with its colon, as does a
  // group with any later line indented by less than two spaces.
  bool heading = lines.size() > 1 && lines.front().ends_with(':');
  for (size_t i = 1; heading && i < lines.size(); ++i) heading = lines[i].starts_with("  ");
  if (!heading) return Block{"", std::move(lines)};
  std::string title = lines.front().substr(0, lines.front().size() - 1);
  lines.erase(lines.begin());
  return Block{std::move(title), std::move(lines)};
}

}  // namespace

std::string Flag::spelled() const { return (name.size() == 1 ? "-" : "--") + name; }

const Block* HelpText::section(std::string_view heading) const {
  for (const Block& b : blocks) {
    // The pointer leads into `blocks` and is good while the HelpText stays unchanged.
    if (b.heading == heading) return &b;
  }
  return nullptr;
}

HelpText parseHelp(std::string_view text) {
  HelpText help;
  std::vector<std::string> current;
  auto close = [&] {
    if (!current.empty()) help.blocks.push_back(block(std::move(current)));
    current.clear();
  };
  for (std::string& line : lines(text)) {
    if (line.empty()) {
      close();
    } else if (help.title.empty()) {
      help.title = std::move(line);
    } else {
      current.push_back(std::move(line));
    }
  }
  close();
  return help;
}

std::vector<Entry> entries(const Block& block) {
  std::vector<Entry> out;
  for (const std::string& line : block.lines) {
    // An entry starts two spaces in; deeper lines go on with the entry before them.
    bool continues = line.starts_with("   ") && !out.empty();
    std::string text(trimSpace(line));
    if (continues) {
      out.back().text += " " + text;
      continue;
    }
    // "  login  sign in" gives the term "login" and the text "sign in"; a line of one word gives
    // an empty text.
    size_t gap = text.find(' ');
    out.push_back(Entry{text.substr(0, gap),
                        gap == std::string::npos ? "" : std::string(trimSpace(text.substr(gap)))});
  }
  return out;
}

}  // namespace quillmar::docgen
