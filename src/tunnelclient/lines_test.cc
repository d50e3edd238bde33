#include "tunnelclient/lines.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <mutex>
#include <vector>

#include "net/eventloop.h"

namespace quillmar::tunnelclient {
namespace {

using ::testing::ElementsAre;

// Lines written on the loop in one turn go out as one write, and before any line written
// elsewhere afterwards, whether or not the loop has come round to writing them yet.
TEST(LineBatch, LinesOfOneLoopTurnGoOutTogetherAndBeforeLaterLines) {
  std::mutex mu;
  std::vector<std::string> writes;
  net::EventLoop loop;
  auto lines = std::make_shared<LineBatch>(
      [&](std::string_view text) {
        std::lock_guard lock(mu);
        writes.emplace_back(text);
      },
      loop.io());
  std::promise<void> written;
  boost::asio::post(loop.io(), [&] {
    lines->write("a\n");
    lines->write("b\n");
    written.set_value();
  });
  written.get_future().wait();
  lines->write("c\n");
  lines->flush();
  std::lock_guard lock(mu);
  EXPECT_THAT(writes, ElementsAre("a\nb\n", "c\n"));
}

}  // namespace
}  // namespace quillmar::tunnelclient
