/*
 * Collects text into lines of cells and lays the cells out in columns. write() only splits the
 * text; widths are worked out in str(), since any later line can widen a column, and flush()
 * prints that result and empties the writer.
 */
#include "cli/columns.h"

#include <algorithm>

#include "base/output.h"
#include "base/utf8.h"

namespace quillmar::cli {

namespace {

constexpr size_t kPadding = 2;

size_t characters(std::string_view text) {
  size_t n = 0;
  while (!text.empty()) {
    text.remove_prefix(base::utf8::decode(text).size);
    ++n;
  }
  return n;
}

}  // namespace

void ColumnWriter::write(std::string_view text) {
  for (char c : text) {
    if (!lineOpen_) {
      // A new line starts with one empty cell, so lines_.back().back() exists for the characters
      // that follow.
      lines_.emplace_back(1);
      lineOpen_ = true;
    }
    if (c == '\n') {
      lineOpen_ = false;
    } else if (c == '\t') {
      lines_.back().emplace_back();
    } else {
      lines_.back().back() += c;
    }
  }
}

std::string ColumnWriter::str() const {
  // Width of each column, over all cells that are followed by a tab.
  std::vector<size_t> widths;
  for (const auto& cells : lines_) {
    // Last cells set no width: after "a\tb\tc", "only" and "dd\te" the first column is 2 wide, and
    // "a" gets 2 + 2 - 1 = 3 spaces.
    for (size_t i = 0; i + 1 < cells.size(); ++i) {
      if (widths.size() <= i) widths.resize(i + 1, 0);
      widths[i] = std::max(widths[i], characters(cells[i]));
    }
  }
  std::string out;
  for (const auto& cells : lines_) {
    for (size_t i = 0; i < cells.size(); ++i) {
      out += cells[i];
      if (i + 1 < cells.size()) out.append(widths[i] + kPadding - characters(cells[i]), ' ');
    }
    out += '\n';
  }
  return out;
}

void ColumnWriter::flush() {
  const std::string text = str();
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start) + 1;
    base::writeStdout(std::string_view(text).substr(start, end - start));
    start = end;
  }
  lines_.clear();
  lineOpen_ = false;
}

}  // namespace quillmar::cli
