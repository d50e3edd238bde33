// The tunnel's output lines, written together where that saves system calls: lines written on
// the tunnel's event loop (the delivery lines) are gathered and written at once when the loop has
// run everything it had ready, so under load one write carries the lines of every delivery that
// finished in that turn instead of one write each. A line from any other thread first writes out
// what is gathered, so the output keeps its order.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "tunnelclient/forward.h"

namespace boost::asio {
class io_context;
}

namespace quillmar::tunnelclient {

class LineBatch : public std::enable_shared_from_this<LineBatch> {
 public:
  LineBatch(Output out, boost::asio::io_context& loop) : out_(std::move(out)), loop_(loop) {}

  void write(std::string_view text);
  // Writes out what is gathered; the run calls it once no delivery can add to it any more.
  void flush();

 private:
  Output out_;
  boost::asio::io_context& loop_;
  std::mutex mu_;  // held while writing, so that lines never overtake each other
  std::string gathered_;
};

}  // namespace quillmar::tunnelclient
