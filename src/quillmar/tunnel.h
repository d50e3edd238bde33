// The `tunnel` command's own pieces that its tests reach.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/flags.h"

namespace quillmar::app {

// The repeatable --header-rewrite Name=Value flag. The value is split at the first "=": the
// name (white space around it removed) must not be empty, the value is kept as given (it may
// be empty or hold further "="). A later entry for the same name replaces an earlier one; names
// differing only in letter case stay separate. Shows no default in the usage listing.
class headerRewrites final : public cli::Value {
 public:
  base::Error Set(std::string_view text) override;
  std::string String() const override { return ""; }
  const std::map<std::string, std::string>& values() const { return values_; }

 private:
  std::map<std::string, std::string> values_;
};

}  // namespace quillmar::app
