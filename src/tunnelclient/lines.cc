#include "tunnelclient/lines.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace quillmar::tunnelclient {

void LineBatch::write(std::string_view text) {
  if (loop_.get_executor().running_in_this_thread()) {
    bool first;
    {
      std::lock_guard lock(mu_);
      first = gathered_.empty();
      gathered_.append(text);
    }
    // Posted behind everything the loop has ready now, whose lines join this one.
    if (first) boost::asio::post(loop_, [self = shared_from_this()] { self->flush(); });
    return;
  }
  std::lock_guard lock(mu_);
  if (!gathered_.empty()) {
    out_(gathered_);
    gathered_.clear();
  }
  out_(text);
}

void LineBatch::flush() {
  std::lock_guard lock(mu_);
  if (gathered_.empty()) return;
  out_(gathered_);
  gathered_.clear();
}

}  // namespace quillmar::tunnelclient
