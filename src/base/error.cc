/*
 * Builds shared immutable error nodes and searches their cause trees, with accessors that also
 * work on the empty success value.
 */
#include "base/error.h"

namespace quillmar::base {

namespace {
// Gives message() something that outlives the call to refer to when there is no node.
const std::string& emptyString() {
  static const std::string empty;
  return empty;
}
const std::vector<Error>& noCauses() {
  static const std::vector<Error> none;
  return none;
}
}  // namespace

Error Error::New(std::string message) { return Wrap(std::move(message), {}); }

Error Error::Wrap(std::string message, std::vector<Error> causes) {
  return Error(std::make_shared<Impl>(Impl{std::move(message), std::move(causes), nullptr}));
}

const std::string& Error::message() const { return impl_ ? impl_->message : emptyString(); }

const std::vector<Error>& Error::causes() const { return impl_ ? impl_->causes : noCauses(); }

bool is(const Error& err, const Error& target) {
  // Success matches nothing, not even another empty Error.
  if (!err || !target) return false;
  if (err.same(target) || err.payloadMatches(target)) return true;
  // Depth-first, so a sentinel wrapped several levels down is still found.
  for (const Error& c : err.causes()) {
    if (is(c, target)) return true;
  }
  return false;
}

}  // namespace quillmar::base
