// The event filter: what each kind of entry matches, which entries are
// refused, and accounts across the three kinds of event.
#include "event_filter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tidemark::translator {
namespace {

// Builds bare-bones commit, account and identity events and runs them through event_filter, which
// takes a list of collection entries first and a list of accounts second. Matching is checked at
// two levels: wants_collection() on a name alone, and passes() on a whole event, where both lists
// apply. The functions that accept or refuse a single entry are called directly, without building
// a filter.
ipc::StreamEvent commit_event(std::string did, std::string collection) {
  ipc::StreamEvent event;
  event.did = std::move(did);
  event.kind = ipc::EventKind::Commit;
  event.commit.emplace();
  event.commit->collection = std::move(collection);
  return event;
}

ipc::StreamEvent account_event(std::string did) {
  ipc::StreamEvent event;
  // Copied here and moved only into the nested account below, so that the event and its payload
  // name the same account; a move here would leave the second assignment a moved-from string.
  event.did = did;
  event.kind = ipc::EventKind::Account;
  event.account.emplace();
  event.account->did = std::move(did);
  return event;
}

ipc::StreamEvent identity_event(std::string did) {
  ipc::StreamEvent event;
  event.did = did;
  event.kind = ipc::EventKind::Identity;
  event.identity.emplace();
  event.identity->did = std::move(did);
  return event;
}

TEST(EventFilter, CollectionEntriesMatchExactlyOrByPrefix) {
  // The repeated entry shows that a duplicate in the list does no harm to matching.
  const std::vector<std::string> entries = {"app.bsky.feed.post", "app.bsky.graph.*",
                                            "com.example.*", "app.bsky.feed.post"};
  const event_filter filter(entries, {});
  struct row {
    const char* collection;
    bool wanted;
  };
  const row rows[] = {
      {"app.bsky.feed.post", true},
      {"app.bsky.feed.postx", false},  // exact entries are not prefixes
      {"App.bsky.feed.post", false},   // nor case-folded
      {"app.bsky.feed", false},
      {"app.bsky.graph.follow", true},
      {"app.bsky.graph.block", true},
      {"app.bsky.graph.a.b.c", true},
      {"app.bsky.graphx", false},  // the prefix ends at the dot
      {"app.bsky.graph", false},
      {"app.bsky.graph.*", true},  // begins with the prefix like any other name
      {"com.example.thing", true},
      {"org.com.example.thing", false},  // a prefix only matches at the start
      {"", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.collection);
    EXPECT_EQ(filter.wants_collection(r.collection), r.wanted);
  }

  // With exact entries only, nothing is matched by prefix.
  const std::vector<std::string> exact = {"app.bsky"};
  // "app.bsky" is a leading part of the name, but without the trailing ".*" it stands only for
  // itself.
  EXPECT_FALSE(event_filter(exact, {}).wants_collection("app.bsky.feed.post"));
}

TEST(EventFilter, EmptyListsLetEverythingThrough) {
  const event_filter everything;
  EXPECT_TRUE(everything.passes(commit_event("did:plc:a", "x.y.z")));
  EXPECT_TRUE(everything.passes(account_event("did:plc:a")));
  EXPECT_TRUE(everything.passes(identity_event("did:plc:a")));
}

TEST(EventFilter, AccountsSelectEveryKindAndCombineWithCollections) {
  const std::vector<std::string> collections = {"app.bsky.feed.*"};
  const std::vector<std::string> dids = {"did:plc:alice", "did:web:bob.example"};
  // With both lists set, a commit must satisfy both: alice's follow fails on its collection,
  // carol's like on its account. Account and identity events have no collection, so the account
  // list alone decides them.
  const event_filter filter(collections, dids);
  EXPECT_TRUE(filter.passes(commit_event("did:plc:alice", "app.bsky.feed.like")));
  EXPECT_FALSE(filter.passes(commit_event("did:plc:alice", "app.bsky.graph.follow")));
  EXPECT_FALSE(filter.passes(commit_event("did:plc:carol", "app.bsky.feed.like")));
  EXPECT_TRUE(filter.passes(account_event("did:web:bob.example")));
  EXPECT_TRUE(filter.passes(identity_event("did:plc:alice")));
  EXPECT_FALSE(filter.passes(account_event("did:plc:carol")));
  // Accounts are compared whole and case-sensitively: neither a longer name that begins with a
  // wanted one nor its upper-case form passes.
  EXPECT_FALSE(filter.passes(identity_event("did:plc:alicex")));
  EXPECT_FALSE(filter.passes(identity_event("DID:PLC:ALICE")));

  // Accounts alone: every collection of a wanted account.
  const event_filter accounts_only({}, dids);
  EXPECT_TRUE(accounts_only.passes(commit_event("did:plc:alice", "any.thing")));
}

TEST(EventFilter, TenThousandAccountsAreAllFound) {
  std::vector<std::string> dids;
  // The list runs from 0 to 9999, so "did:plc:10000" is the first account outside it, although the
  // listed "did:plc:1000" is a prefix of it.
  for (int i = 0; i < 10000; ++i) dids.push_back("did:plc:" + std::to_string(i));
  const event_filter filter({}, dids);
  for (const auto& did : dids) ASSERT_TRUE(filter.passes(account_event(did))) << did;
  EXPECT_FALSE(filter.passes(account_event("did:plc:10000")));
}

TEST(EventFilter, EntryRules) {
  struct row {
    const char* entry;
    bool collection_ok;
    bool did_ok;
  };
  // The two verdicts are independent: "did:plc:abc" is accepted as either kind of entry, while
  // "did:" is accepted as a collection but not as an account.
  const row rows[] = {
      {"app.bsky.feed.post", true, false},
      {"app.bsky.graph.*", true, false},
      {"a.*", true, false},
      {"", false, false},
      {"*", false, false},
      {".*", false, false},  // a prefix of nothing would match no collection
      {"app.bsky.*.post", false, false},
      {"app.bsky.graph*", false, false},  // not after a dot
      {"app.bsky.graph.**", false, false},
      {"*.post", false, false},
      {"did:plc:abc", true, true},
      {"did:web:example.com", true, true},
      {"did:", true, false},
      {"DID:plc:abc", true, false},
      {"plc:abc", true, false},
      {" did:plc:abc", true, false},
  };
  for (const row& r : rows) {
    // The quotes make the empty entry and the one with a leading space visible in a failure
    // message.
    SCOPED_TRACE(std::string("\"") + r.entry + "\"");
    EXPECT_EQ(check_collection_entry(r.entry).has_value(), r.collection_ok);
    EXPECT_EQ(check_did_entry(r.entry).has_value(), r.did_ok);
  }
}

}  // namespace
}  // namespace tidemark::translator
