// Text aligned in columns, for tables such as the endpoint list. Cells of a line are separated
// by tabs; each column is as wide as its widest cell, counted in characters (UTF-8 code
// points), plus two spaces; the last cell of a line is not padded.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillmar::cli {

class ColumnWriter {
 public:
  // Adds text; lines end with '\n', cells within a line end with '\t'. Text may arrive in any
  // pieces: a line is complete at its line feed.
  void write(std::string_view text);

  // The aligned text of everything written so far; an unfinished last line counts as a line.
  std::string str() const;

  // Writes the aligned text to standard output, each line with one write, and starts over.
  void flush();

 private:
  std::vector<std::vector<std::string>> lines_;  // cells of each line
  bool lineOpen_ = false;
};

}  // namespace quillmar::cli
