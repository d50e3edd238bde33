// The server log: one key=value line per record (time, level, msg, then the record's
// attributes), on the writer the server was given.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "mcplocal/mcplocal.h"

namespace quillmar::mcplocal {

class logger {
 public:
  using Attrs = std::initializer_list<std::pair<std::string_view, std::string>>;
  explicit logger(LineWriter sink) : sink_(std::move(sink)) {}
  void info(std::string_view msg, Attrs attrs = {}) const { write("INFO", msg, attrs); }
  void warn(std::string_view msg, Attrs attrs = {}) const { write("WARN", msg, attrs); }
  void error(std::string_view msg, Attrs attrs = {}) const { write("ERROR", msg, attrs); }

 private:
  void write(std::string_view level, std::string_view msg, Attrs attrs) const;
  LineWriter sink_;
};

}  // namespace quillmar::mcplocal
