#include "sandbox/store.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quillmar::sandbox {
namespace {

std::vector<int64_t> ids(const Page& p) {
  std::vector<int64_t> out;
  for (const StoredRequest& r : p.items) out.push_back(r.id);
  return out;
}

TEST(StoreTest, OldestRequestsAreDroppedAtTheCapAndPagingFollows) {
  Store store(Limits{.maxBody = 16, .maxRequests = 3, .maxEndpoints = 1});
  std::string account = store.addAccount({}, "t");
  auto ep = store.createEndpoint(account, "");
  ASSERT_TRUE(ep);
  EXPECT_FALSE(store.createEndpoint(account, "second")) << "endpoint limit";
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(store.ingest(ep->token, {}), i);

  Page page;
  ASSERT_EQ(store.requests(account, ep->token, 0, 10, page), Lookup::found);
  EXPECT_EQ(ids(page), (std::vector<int64_t>{5, 4, 3}));
  EXPECT_EQ(page.nextBefore, 0) << "request 3 is the oldest kept";
  ASSERT_EQ(store.requests(account, ep->token, 0, 2, page), Lookup::found);
  EXPECT_EQ(ids(page), (std::vector<int64_t>{5, 4}));
  EXPECT_EQ(page.nextBefore, 4);
  ASSERT_EQ(store.requests(account, ep->token, 3, 2, page), Lookup::found);
  EXPECT_TRUE(page.items.empty());
  EXPECT_EQ(page.nextBefore, 0);

  StoredRequest r;
  EXPECT_EQ(store.request(account, ep->token, 2, r), Lookup::notFound);
  EXPECT_EQ(store.request(account, ep->token, 3, r), Lookup::found);
  EXPECT_EQ(r.id, 3);
  EXPECT_EQ(store.request(account, ep->token, 6, r), Lookup::notFound);
}

TEST(StoreTest, EndpointsBelongToTheirAccount) {
  Store store(Limits{});
  std::string alice = store.addAccount({}, "alice-token");
  std::string bob = store.addAccount({}, "bob-token");
  auto ep = store.createEndpoint(alice, "a");
  ASSERT_TRUE(ep);
  Page page;
  StoredRequest r;
  EXPECT_EQ(store.requests(bob, ep->token, 0, 10, page), Lookup::forbidden);
  EXPECT_EQ(store.request(bob, ep->token, 1, r), Lookup::forbidden);
  EXPECT_EQ(store.deleteEndpoint(bob, ep->token), Lookup::forbidden);
  EXPECT_TRUE(store.endpoints(bob).empty());
  EXPECT_EQ(store.endpoints(alice).size(), 1u);
  EXPECT_EQ(store.authenticate("bob-token")->id, bob);
  EXPECT_FALSE(store.authenticate("bob-toke"));
  EXPECT_FALSE(store.authenticate(""));
}

TEST(StoreTest, ConcurrentIngestNumbersEachEndpointWithoutGaps) {
  Store store(Limits{.maxBody = 16, .maxRequests = 100000, .maxEndpoints = 10});
  std::string account = store.addAccount({}, "t");
  std::vector<std::string> tokens = {store.createEndpoint(account, "")->token,
                                     store.createEndpoint(account, "")->token};
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  std::atomic<int64_t> announced{0};
  store.setIngestListener([&](const std::string&, int64_t) { ++announced; });
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          StoredRequest r;
          r.body = std::to_string(t);
          store.ingest(tokens[static_cast<size_t>(t) % tokens.size()], std::move(r));
          if (i % 50 == 0) {
            Page p;
            store.requests(account, tokens[0], 0, 5, p);
          }
        }
      });
    }
  }
  EXPECT_EQ(announced.load(), kThreads * kEach);
  for (const std::string& token : tokens) {
    Page page;
    ASSERT_EQ(store.requests(account, token, 0, 100000, page), Lookup::found);
    ASSERT_EQ(page.items.size(), size_t{kThreads * kEach / 2});
    for (size_t i = 0; i < page.items.size(); ++i) {
      EXPECT_EQ(page.items[i].id, static_cast<int64_t>(page.items.size() - i));
    }
  }
}

}  // namespace
}  // namespace quillmar::sandbox
