/*
 * Exercises the store through its public methods: numbering, the per-endpoint cap and paging,
 * ownership, ingest from several threads, and the byte budget across endpoints. Each test builds
 * its own Store, so no state passes between them, and picks limits small enough to reach or large
 * enough to stay out of the way.
 */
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
  // The ids run from 1 to 5 although only three requests are kept: 1 and 2 are dropped, and
  // numbering carries on regardless.
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(store.ingest(ep->token, {}), i);

  Page page;
  ASSERT_EQ(store.requests(account, ep->token, 0, 10, page), Lookup::found);
  EXPECT_EQ(ids(page), (std::vector<int64_t>{5, 4, 3}));
  EXPECT_EQ(page.nextBefore, 0) << "request 3 is the oldest kept";
  ASSERT_EQ(store.requests(account, ep->token, 0, 2, page), Lookup::found);
  EXPECT_EQ(ids(page), (std::vector<int64_t>{5, 4}));
  EXPECT_EQ(page.nextBefore, 4);
  // The search starts at id 2, already below the oldest kept, so the page is empty. The page
  // object is reused, so this also shows that earlier items are cleared.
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
  // No request has been stored, yet the answer is forbidden rather than notFound, because
  // ownership is settled before the id is looked at.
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
  // Set before the threads start, since setting it is not synchronised with ingest. The counter is
  // atomic because the ingesting threads call the listener at the same time.
  store.setIngestListener([&](const std::string&, int64_t) { ++announced; });
  {
    // The threads join when this vector leaves its block, so the checks below see the finished
    // store.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          StoredRequest r;
          r.body = std::to_string(t);
          // Even thread numbers write to the first endpoint and odd ones to the second, four
          // threads each.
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
    // Half of 8 times 500 ingests is 2000 per endpoint, under the cap, so nothing was dropped.
    // Newest first without gaps, index 0 holds id 2000 and index 1999 holds id 1.
    ASSERT_EQ(page.items.size(), size_t{kThreads * kEach / 2});
    for (size_t i = 0; i < page.items.size(); ++i) {
      EXPECT_EQ(page.items[i].id, static_cast<int64_t>(page.items.size() - i));
    }
  }
}

// Bodies count against one budget across endpoints; beyond it the oldest bodies go first, and
// the bytes of requests no longer stored (over the per-endpoint cap, or deleted with their
// endpoint) stop counting.
TEST(StoreTest, OldestBodiesAcrossEndpointsGoBeyondTheBudget) {
  Store store(Limits{.maxBody = 100, .maxRequests = 3, .maxEndpoints = 3, .maxStoreBytes = 250});
  std::string account = store.addAccount({}, "t");
  std::string a = store.createEndpoint(account, "a")->token;
  std::string b = store.createEndpoint(account, "b")->token;
  std::string c = store.createEndpoint(account, "c")->token;
  auto t0 = std::chrono::system_clock::now();
  int n = 0;
  auto ingest = [&](const std::string& token) {
    StoredRequest r;
    // Times set a second apart fix which body is the oldest across endpoints. The counter also
    // fills the body, so the third request holds a hundred times the digit 3.
    r.receivedAt = t0 + std::chrono::seconds(++n);
    r.body = std::string(100, static_cast<char>('0' + n));
    r.bodySize = 100;
    return *store.ingest(token, std::move(r));
  };
  auto body = [&](const std::string& token, int64_t id) {
    StoredRequest r;
    EXPECT_EQ(store.request(account, token, id, r), Lookup::found) << token << " " << id;
    return r;
  };
  ingest(a);  // 1
  ingest(b);  // 2
  ingest(a);  // 3
  ingest(b);  // 4: 400 bytes, the two oldest go
  EXPECT_EQ(body(a, 1).body, "");
  EXPECT_TRUE(body(a, 1).bodyTruncated);
  EXPECT_EQ(body(a, 1).bodySize, 100) << "the request keeps what the sender sent";
  EXPECT_EQ(body(b, 1).body, "");
  EXPECT_EQ(body(a, 2).body, std::string(100, '3'));
  EXPECT_EQ(body(b, 2).body, std::string(100, '4'));

  // Deleting a frees its body: one more for b fits beside b's newest.
  ASSERT_EQ(store.deleteEndpoint(account, a), Lookup::found);
  // Body 4 alone is left at 100 bytes; this one makes 200, within the budget of 250.
  ingest(b);  // 5
  EXPECT_EQ(body(b, 2).body, std::string(100, '4'));
  // b's first request leaves at the per-endpoint cap with no body to free; c's new one pushes
  // out b's oldest remaining body.
  ingest(b);  // 6: b holds 2 (4), 3 (5), 4 (6): 300 bytes, so 2 goes
  EXPECT_EQ(body(b, 2).body, "");
  EXPECT_EQ(body(b, 3).body, std::string(100, '5'));
  // Bodies 5 and 6 with this one make 300 bytes, so 5 goes, although the new request belongs to
  // another endpoint.
  ingest(c);  // 7
  EXPECT_EQ(body(b, 3).body, "");
  EXPECT_EQ(body(b, 4).body, std::string(100, '6'));
  EXPECT_EQ(body(c, 1).body, std::string(100, '7'));
}

}  // namespace
}  // namespace quillmar::sandbox
