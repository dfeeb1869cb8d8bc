// One set of cases that every Store must pass, run against SQLite and PostgreSQL.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "crypto.h"
#include "json-text.h"
#include "postgres-server.h"
#include "store-open.h"

namespace tarnwick::board::testing {
namespace {

// Times handed to the store are built from this fixed value in milliseconds, so expiry and windows
// are tested without waiting and give the same result on each run.
constexpr std::int64_t kNow = 1'750'000'000'000;
constexpr std::size_t kKeepAll = 10'000;  // episodes a project keeps
// Expected back character for character after a reopen and after an import, so a store that parses
// and reformats the JSON it was given fails.
constexpr const char* kLines =
    R"({"a.c":{"base":"1111111111111111111111111111111111111111","hunks":[[3,2,"00ff00ff00ff00ff"]]}})";
constexpr const char* kReference = "2222222222222222222222222222222222222222";
// The é checks that text outside ASCII comes back from the database as it went in.
constexpr const char* kUnpushed = R"(["b.c","docs/é.md"])";

// The test parameter. SetUp calls new_db once per test, and the import test calls it a second time
// for its target, so two calls must not answer the same database.
struct Backend {
  std::string name;
  std::function<std::string()> new_db;  // answers --db for a fresh, empty database
};

// mkdtemp writes the chosen name over the X's in place, hence the modifiable string and data().
// The database gets a folder to itself because TearDown removes the whole parent folder of the
// path answered here.
std::string temp_sqlite_file() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tarnwick-store-XXXXXX").string();
  return std::string(mkdtemp(pattern.data())) + "/board.db";
}

// Gives each test a fresh database and an open store on it. The helpers hash tokens and invites
// before the store sees them, so tests can speak of "owner1" or "t1" in plain text while calling
// find_token and the like with sha256 of the same word.
class StoreContract : public ::testing::TestWithParam<Backend> {
 protected:
  // A failed ASSERT inside reopen counts as a fatal failure of SetUp, so GoogleTest skips the test
  // body and store_ is not used while null.
  void SetUp() override {
    db_ = GetParam().new_db();
    reopen();
  }
  // The store goes first, so that SQLite has closed its file before the folder is removed.
  // Removing the folder rather than the file also takes whatever SQLite left beside it.
  void TearDown() override {
    store_.reset();
    if (!db_.starts_with("postgresql:")) {
      std::filesystem::remove_all(std::filesystem::path(db_).parent_path());
    }
  }

  // Closes the old store before opening the same database again, so two stores are not open on it
  // at once. What a test reads afterwards must come from the database and not from the memory of
  // the earlier store.
  void reopen() {
    store_.reset();
    auto opened = open_store(db_);
    ASSERT_TRUE(opened.ok()) << opened.failure().message;
    store_ = std::move(opened).value();
  }

  // A project "p<n>" owned by "ana" with owner token "owner<n>" and invite "invite<n>".
  void create(int n) {
    const std::string id = std::to_string(n);
    // The invite runs out 60 seconds after kNow. The member's project is left empty here, yet
    // find_token is expected to answer "p1" for the owner of project 1.
    NewProject project{"p" + id,
                       "github.com/q/r" + id,
                       {"o" + id, "", "ana", Role::owner},
                       sha256("owner" + id),
                       sha256("invite" + id),
                       kNow + 60'000,
                       kNow};
    // ASSERT leaves only this helper when it fails; the test that called create goes on.
    ASSERT_TRUE(store_->create_project(project).ok());
  }

  // The default time lies before the expiry of the invites the tests make; pass a later one to
  // redeem an invite that has run out.
  Outcome<Redeemed> redeem(const std::string& invite, const std::string& member_id,
                           const std::string& name, const std::string& token,
                           std::int64_t now = kNow) {
    return store_->redeem_invite({sha256(invite), member_id, name, sha256(token), now});
  }

  Done report(const MemberRecord& member, const std::string& file, std::int64_t seen = kNow,
              const std::string& lines_json = "") {
    return put(member, file, seen, lines_json);
  }
  // A report with the members a report may leave out: lines, reference and unpushed.
  Done report_all(const MemberRecord& member, const std::string& file, std::int64_t seen = kNow) {
    return put(member, file, seen, kLines, kReference, kUnpushed);
  }
  // Fills in a whole report, with empty strings for the parts left out. The repository is r1 even
  // for members of p2, whose project was created with r2, so the tests count on put_report
  // accepting a report whose repository is not the project's.
  Done put(const MemberRecord& member, const std::string& file, std::int64_t seen,
           const std::string& lines_json, const std::string& reference = "",
           const std::string& unpushed_json = "") {
    Report r;
    r.member_id = member.id;
    r.name = member.name;
    r.repo = "github.com/q/r1";
    r.branch = "main";
    r.files = {file};
    // The list and its JSON form travel side by side in a report; deriving one from the other
    // keeps them in step.
    r.files_json = json_string_array(r.files);
    r.lines_json = lines_json;
    r.reference = reference;
    r.unpushed_json = unpushed_json;
    r.seen_ms = seen;
    return store_->put_report(member, r);
  }

  // Sorted, so that tests compare who has a report without relying on the order in which presence
  // lists them.
  std::vector<std::string> reporters(const std::string& project) {
    auto presence = store_->presence(project);
    EXPECT_TRUE(presence.ok());
    std::vector<std::string> ids;
    for (const Presence& p : presence.value()) ids.push_back(p->member_id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // Kept for the whole test, since reopen needs the same address again and TearDown finds the
  // folder to remove from it.
  std::string db_;
  std::unique_ptr<Store> store_;
};

TEST_P(StoreContract, ProjectsInvitesAndTokens) {
  create(1);
  auto owner = store_->find_token(sha256("owner1"));
  ASSERT_TRUE(owner.ok());
  EXPECT_EQ(owner.value().member.id, "o1");
  EXPECT_EQ(owner.value().member.project_id, "p1");
  EXPECT_EQ(owner.value().member.role, Role::owner);
  EXPECT_EQ(store_->find_token(sha256("nobody")).failure().fault, Fault::not_found);
  EXPECT_EQ(store_->project_repo("p1").value(), "github.com/q/r1");
  EXPECT_EQ(store_->project_repo("p9").failure().fault, Fault::not_found);

  // A taken name comes back distinct; an expired or unknown invite is not_found.
  auto bo = redeem("invite1", "m1", "ana", "t1");
  // The owner made by create is already called "ana", so the newcomer asking for that name becomes
  // "ana (2)" instead of being refused.
  ASSERT_TRUE(bo.ok());
  EXPECT_EQ(bo.value().member.name, "ana (2)");
  EXPECT_EQ(bo.value().member.project_id, "p1");
  EXPECT_EQ(bo.value().repo, "github.com/q/r1");
  // Invites work once: m1 used this one up just above, so it is now as good as unknown although
  // its time has not run out.
  EXPECT_EQ(redeem("invite1", "m2", "cy", "t2").failure().fault, Fault::not_found);
  ASSERT_TRUE(store_->add_invite("p1", sha256("late"), kNow + 10, kNow).ok());
  // Redeemed at exactly its expiry time, kNow + 10: the last moment an invite works is the
  // millisecond before.
  EXPECT_EQ(redeem("late", "m3", "dee", "t3", kNow + 10).failure().fault, Fault::not_found);
  EXPECT_EQ(store_->add_invite("p9", sha256("x"), kNow + 10, kNow).failure().fault,
            Fault::not_found);

  ASSERT_TRUE(store_->add_view_token("m1", sha256("view1"), kNow + 1000).ok());
  // find_token is given no time, so the expiry comes back with the token and can be compared by
  // whoever asked.
  auto view = store_->find_token(sha256("view1"));
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(view.value().kind, TokenKind::view);
  EXPECT_EQ(view.value().expires_at_ms, kNow + 1000);

  auto members = store_->members("p1");
  ASSERT_TRUE(members.ok());
  ASSERT_EQ(members.value().size(), 2u);
  // The owner comes first, then those who joined. "m1" sorts before "o1", so a store that listed
  // members by id would fail here.
  EXPECT_EQ(members.value()[0].id, "o1");
  EXPECT_EQ(members.value()[1].id, "m1");

  // A view token cannot be swapped; a member token once only.
  EXPECT_EQ(store_->replace_token(sha256("view1"), sha256("v2")).failure().fault, Fault::not_found);
  ASSERT_TRUE(store_->replace_token(sha256("t1"), sha256("t1b")).ok());
  // The swap must both end the old token and hand the new one to the same member; a store that
  // only added the new hash would pass the next check but not this one.
  EXPECT_FALSE(store_->find_token(sha256("t1")).ok());
  EXPECT_EQ(store_->find_token(sha256("t1b")).value().member.id, "m1");
}

// Twelve threads at a time go for one invite and for one token swap. A store that checks and then
// writes in two separate steps could let two of them through.
TEST_P(StoreContract, RacingRedemptionsAndRotationsHaveOneWinner) {
  create(1);
  constexpr int kRacers = 12;
  std::atomic<int> joined{0};
  std::atomic<int> rotated{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kRacers; ++i) {
    threads.emplace_back([&, i] {
      const std::string n = std::to_string(i);
      // Member id and token differ for each racer, and a taken name is no reason to refuse, so
      // only the used-up invite can make a redemption fail.
      if (redeem("invite1", "m" + n, "bo", "t" + n).ok()) ++joined;
      // The winner's swap removes "owner1", which leaves the others nothing to replace.
      if (store_->replace_token(sha256("owner1"), sha256("new" + n)).ok()) ++rotated;
    });
  }
  // The counters are final only once all the threads have ended.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(joined, 1);
  EXPECT_EQ(rotated, 1);
  // The owner and the one winner: a losing redemption must not leave a member behind.
  EXPECT_EQ(store_->members("p1").value().size(), 2u);
}

TEST_P(StoreContract, RevokeEndsTokensAndReportsAndRefusesLaterReports) {
  create(1);
  auto bo = redeem("invite1", "m1", "bo", "t1");
  ASSERT_TRUE(bo.ok());
  ASSERT_TRUE(store_->add_view_token("m1", sha256("view1"), kNow + 1000).ok());
  ASSERT_TRUE(report(bo.value().member, "a.c").ok());
  EXPECT_EQ(reporters("p1"), std::vector<std::string>{"m1"});

  // The member exists, but in p1; naming another project must not reach them.
  EXPECT_EQ(store_->revoke_member("p2", "m1", kNow).failure().fault, Fault::not_found);
  ASSERT_TRUE(store_->revoke_member("p1", "m1", kNow).ok());
  EXPECT_EQ(store_->revoke_member("p1", "m1", kNow).failure().fault, Fault::not_found);
  // Revoking ends both kinds of token the member holds, the one from the invite and the view token
  // added later.
  EXPECT_FALSE(store_->find_token(sha256("t1")).ok());
  EXPECT_FALSE(store_->find_token(sha256("view1")).ok());
  EXPECT_TRUE(reporters("p1").empty());
  // A report checked in before the revoke and stored after it must not bring the member back.
  EXPECT_EQ(report(bo.value().member, "b.c").failure().fault, Fault::not_found);
  EXPECT_TRUE(reporters("p1").empty());
  // Read again through a new store, to show that the report is gone from the database too and not
  // just from memory.
  reopen();
  EXPECT_TRUE(reporters("p1").empty());
}

// One thread keeps reporting while the main thread revokes the member, so the revoke lands at a
// different point of a report from round to round. Each round needs a new member and invite, as a
// revoked member cannot be used again.
TEST_P(StoreContract, ReportsRacingARevokeNeverOutliveIt) {
  create(1);
  for (int round = 0; round < 20; ++round) {
    const std::string n = std::to_string(round);
    ASSERT_TRUE(store_->add_invite("p1", sha256("i" + n), kNow + 1000, kNow).ok());
    auto member = redeem("i" + n, "m" + n, "bo", "t" + n);
    ASSERT_TRUE(member.ok());
    std::atomic<bool> revoked{false};
    // Reports until it sees the flag and then once more, so at least one report is sure to start
    // after the revoke has finished.
    std::thread reporter([&] {
      while (!revoked) (void)report(member.value().member, "a.c");
      (void)report(member.value().member, "a.c");
    });
    // Lets the reporter get going, so that the revoke meets reports under way and not an idle
    // store.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(store_->revoke_member("p1", member.value().member.id, kNow).ok());
    // Must come before the join, or the reporter's loop would not end.
    revoked = true;
    reporter.join();
    ASSERT_TRUE(reporters("p1").empty()) << "round " << round;
  }
}

// Reports taken at the same moment by many threads are each answered for themselves (a revoked
// member's refused, the others stored), and each member's last one is what the database holds.
// A report PostgreSQL cannot take (a branch holding U+0000, which the API refuses before any
// store sees it) once failed every report that shared its statement, another team's included.
TEST_P(StoreContract, AReportTheDatabaseRefusesFailsAloneInItsBatch) {
  create(1);
  create(2);
  std::vector<MemberRecord> members;
  for (int i = 0; i < 7; ++i) {
    const std::string n = std::to_string(i);
    // m0, whose reports are the odd ones, is alone in p1; m1 to m6 go to p2, which is why six
    // reporters are expected there at the end.
    ASSERT_TRUE(store_->add_invite(i == 0 ? "p1" : "p2", sha256("i" + n), kNow + 1000, kNow).ok());
    auto member = redeem("i" + n, "m" + n, "bo" + n, "t" + n);
    ASSERT_TRUE(member.ok());
    members.push_back(member.value().member);
  }
  const bool postgres = db_.starts_with("postgresql:");
  // The threads only count wrong answers; the one check follows after the join, when the count can
  // no longer change.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (const MemberRecord& member : members) {
    threads.emplace_back([&, member] {
      for (int round = 1; round <= 30; ++round) {
        Report r;
        r.member_id = member.id;
        r.name = member.name;
        r.repo = "github.com/q/r1";
        // The explicit length keeps the zero byte and the "y" behind it; built from the bare
        // literal, the string would end at "x" and be an ordinary branch name.
        r.branch = member.id == "m0" ? std::string("x\0y", 3) : "main";
        r.files = {"a.c"};
        r.files_json = json_string_array(r.files);
        r.seen_ms = kNow + round;
        const Done stored = store_->put_report(member, r);
        if (member.id != "m0") {
          if (!stored.ok()) ++wrong;
        } else if (postgres && (stored.ok() || stored.failure().fault != Fault::bad_request)) {
          // Only PostgreSQL is held to an answer for m0, and it must be bad_request. With SQLite
          // either outcome passes, since the case is about the other members' reports.
          ++wrong;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(reporters("p2").size(), 6u);
}

TEST_P(StoreContract, ReportsSentTogetherAreEachAnsweredAndTheLastOneKept) {
  create(1);
  create(2);
  std::vector<MemberRecord> members;
  for (int i = 0; i < 7; ++i) {
    const std::string n = std::to_string(i);
    // Even numbers join p1 and odd ones p2, giving four members (0, 2, 4, 6) and three (1, 3, 5).
    // Revoking m6 below leaves three reporters in each.
    const std::string project = i % 2 == 0 ? "p1" : "p2";
    ASSERT_TRUE(store_->add_invite(project, sha256("i" + n), kNow + 1000, kNow).ok());
    auto member = redeem("i" + n, "m" + n, "bo" + n, "t" + n);
    ASSERT_TRUE(member.ok());
    members.push_back(member.value().member);
  }
  ASSERT_TRUE(store_->revoke_member("p1", "m6", kNow).ok());
  constexpr int kRounds = 30;
  std::atomic<int> wrong{0};
  std::vector<std::thread> reporters;
  for (const MemberRecord& member : members) {
    reporters.emplace_back([&, member] {
      for (int round = 1; round <= kRounds; ++round) {
        // File and time both carry the round, as in "m3-17" at kNow + 17, so what is read back
        // tells whose report it is and which one.
        const Done stored = report(member, member.id + "-" + std::to_string(round), kNow + round);
        const bool refused = !stored.ok() && stored.failure().fault == Fault::not_found;
        // The revoked m6 must be refused each time, and with not_found; a report of another member
        // must not fail because it was stored alongside m6's.
        if (member.id == "m6" ? !refused : !stored.ok()) ++wrong;
      }
    });
  }
  for (std::thread& reporter : reporters) reporter.join();
  EXPECT_EQ(wrong, 0);

  // Flushed and reopened before reading, so the checks below see what reached the database.
  ASSERT_TRUE(store_->flush(kNow).ok());
  reopen();
  for (const char* project : {"p1", "p2"}) {
    auto presence = store_->presence(project);
    ASSERT_TRUE(presence.ok());
    EXPECT_EQ(presence.value().size(), 3u) << project;
    for (const Presence& p : presence.value()) {
      // Round 30 is the last that each thread sends, so m3 must show "m3-30" alone: a newer report
      // replaces the older one's files and does not add to them.
      EXPECT_EQ(p->files, std::vector<std::string>{p->member_id + "-" + std::to_string(kRounds)});
      EXPECT_EQ(p->seen_ms, kNow + kRounds);
    }
  }
}

TEST_P(StoreContract, ReopeningKeepsStateAndFlushDropsExpiredViewTokens) {
  create(1);
  create(2);
  auto bo = redeem("invite1", "m1", "bo", "t1");
  ASSERT_TRUE(bo.ok());
  ASSERT_TRUE(store_->add_view_token("m1", sha256("view1"), kNow + 1000).ok());
  ASSERT_TRUE(report_all(bo.value().member, "a.c", kNow + 5).ok());
  // The view token runs until kNow + 1000, so a flush at kNow must leave it in place.
  ASSERT_TRUE(store_->flush(kNow).ok());
  reopen();

  EXPECT_TRUE(store_->find_token(sha256("view1")).ok());
  EXPECT_EQ(store_->find_token(sha256("t1")).value().member.name, "bo");
  EXPECT_EQ(store_->find_token(sha256("owner2")).value().member.project_id, "p2");
  auto presence = store_->presence("p1");
  ASSERT_TRUE(presence.ok());
  ASSERT_EQ(presence.value().size(), 1u);
  EXPECT_EQ(presence.value()[0]->name, "bo");
  EXPECT_EQ(presence.value()[0]->files, std::vector<std::string>{"a.c"});
  EXPECT_EQ(presence.value()[0]->files_json, "[\"a.c\"]");
  EXPECT_EQ(presence.value()[0]->seen_ms, kNow + 5);
  EXPECT_EQ(presence.value()[0]->lines_json, kLines);
  EXPECT_EQ(presence.value()[0]->reference, kReference);
  EXPECT_EQ(presence.value()[0]->unpushed_json, kUnpushed);
  // A project without reports answers an empty list, not a failure.
  EXPECT_TRUE(store_->presence("p2").value().empty());
  // A later report without them leaves none behind; an empty list of unpushed files is a list.
  ASSERT_TRUE(put(bo.value().member, "a.c", kNow + 6, "", "", "[]").ok());
  ASSERT_TRUE(store_->flush(kNow).ok());
  reopen();
  // "[]" and "" must stay apart in the database: the first is a list with nothing in it, the
  // second means that the report had no such list.
  EXPECT_EQ(store_->presence("p1").value().at(0)->unpushed_json, "[]");
  ASSERT_TRUE(report(bo.value().member, "a.c", kNow + 7).ok());
  ASSERT_TRUE(store_->flush(kNow).ok());
  reopen();
  // Copied out of the list, because the list itself is gone at the end of the statement.
  const Presence plain = store_->presence("p1").value().at(0);
  EXPECT_EQ(plain->lines_json, "");
  EXPECT_EQ(plain->reference, "");
  EXPECT_EQ(plain->unpushed_json, "");

  // Exactly at its expiry the view token is dropped, while the member token beside it stays.
  ASSERT_TRUE(store_->flush(kNow + 1000).ok());
  reopen();
  EXPECT_FALSE(store_->find_token(sha256("view1")).ok());
  EXPECT_TRUE(store_->find_token(sha256("t1")).ok());
}

// acquire answers 0 when the call is let through and otherwise the seconds to wait. With 2 calls
// per 60 seconds the third, at kNow + 2, has 59,998 ms to go, rounded up to 60.
TEST_P(StoreContract, LimiterCountsPerKeyInWindows) {
  auto limiter = store_->limiter("test", 2, 60'000);
  EXPECT_EQ(limiter->acquire("a", kNow).value(), 0);
  EXPECT_EQ(limiter->acquire("a", kNow + 1).value(), 0);
  EXPECT_EQ(limiter->acquire("a", kNow + 2).value(), 60);
  EXPECT_EQ(limiter->acquire("b", kNow + 2).value(), 0);
  // Half of the minute is left. It counts from the key's own first call: kNow lies 40 seconds past
  // a whole multiple of 60, so windows cut at such multiples would leave no wait here.
  EXPECT_EQ(limiter->retry_after_s("a", kNow + 30'000).value(), 30);
  EXPECT_EQ(limiter->acquire("a", kNow + 60'000).value(), 0);
  // record counts an event without asking whether it may happen; two of them use up the limit of
  // 2, so there is now a wait.
  ASSERT_TRUE(limiter->record("c", kNow).ok());
  ASSERT_TRUE(limiter->record("c", kNow).ok());
  EXPECT_GT(limiter->retry_after_s("c", kNow).value(), 0);
  // A limit of 0 turns the limiter off; it does not refuse everything.
  EXPECT_EQ(store_->limiter("off", 0, 60'000)->acquire("a", kNow).value(), 0);
}

TEST_P(StoreContract, ExportImportCarriesTheWholeBoardIntoAnEmptyStoreOnly) {
  create(1);
  auto bo = redeem("invite1", "m1", "bo", "t1");
  ASSERT_TRUE(bo.ok());
  // Left unredeemed, so that the copy can prove below that open invites are carried over and still
  // work.
  ASSERT_TRUE(store_->add_invite("p1", sha256("open"), kNow + 1000, kNow).ok());
  ASSERT_TRUE(report_all(bo.value().member, "a.c", kNow).ok());
  // Nothing was flushed before, so the export must include a report that was only just stored.
  auto exported = store_->export_data();
  ASSERT_TRUE(exported.ok());
  // A store that already holds data refuses an import, even of its own export.
  EXPECT_EQ(store_->import_data(exported.value()).failure().fault, Fault::bad_request);

  {
    const std::string target_db = GetParam().new_db();
    auto target = open_store(target_db);
    ASSERT_TRUE(target.ok());
    ASSERT_TRUE(target.value()->import_data(exported.value()).ok());
    Store& copy = *target.value();
    EXPECT_EQ(copy.find_token(sha256("t1")).value().member.id, "m1");
    EXPECT_EQ(copy.find_token(sha256("owner1")).value().member.role, Role::owner);
    ASSERT_EQ(copy.presence("p1").value().size(), 1u);
    EXPECT_EQ(copy.presence("p1").value()[0]->lines_json, kLines);
    EXPECT_EQ(copy.presence("p1").value()[0]->reference, kReference);
    EXPECT_EQ(copy.presence("p1").value()[0]->unpushed_json, kUnpushed);
    // The name "bo" is taken by the imported m1, so the newcomer's "(2)" shows that the rules on
    // names see imported members too.
    auto joined = copy.redeem_invite({sha256("open"), "m2", "bo", sha256("t2"), kNow});
    ASSERT_TRUE(joined.ok());
    EXPECT_EQ(joined.value().member.name, "bo (2)");
    // invite1 was used before the export, and importing must not make it good again.
    EXPECT_FALSE(copy.redeem_invite({sha256("invite1"), "m3", "x", sha256("t3"), kNow}).ok());
    // TearDown knows only db_, so the second database is closed and removed here, in the same
    // order: store first, then folder.
    target.value().reset();
    if (!target_db.starts_with("postgresql:")) {
      std::filesystem::remove_all(std::filesystem::path(target_db).parent_path());
    }
  }
}

TEST_P(StoreContract, CollisionEpisodesGrowWhileSeenAgainAndAreDropped) {
  create(1);
  create(2);
  using Names = std::vector<std::string>;
  // The two times are that of the sighting and the oldest last sighting an episode may have and
  // still be continued; the last argument is how many episodes the project keeps.
  ASSERT_TRUE(
      store_->record_collisions("p1", {{"a.c", {"ana", "bo"}}}, kNow, kNow - 60'000, kKeepAll)
          .ok());
  // a.c was last seen at kNow, after the limit of kNow - 50'000, so its episode grows to ana, bo
  // and cy; b.c starts one of its own. In the third call the limit, kNow + 40'000, is past a.c's
  // last sighting at kNow + 10'000.
  ASSERT_TRUE(store_
                  ->record_collisions("p1", {{"a.c", {"ana", "cy"}}, {"b.c", {"ana", "bo"}}},
                                      kNow + 10'000, kNow - 50'000, kKeepAll)
                  .ok());
  // Seen again only after the window: a new episode of the same path.
  ASSERT_TRUE(store_
                  ->record_collisions("p1", {{"a.c", {"bo", "dee"}}}, kNow + 100'000, kNow + 40'000,
                                      kKeepAll)
                  .ok());
  EXPECT_EQ(
      store_->record_collisions("p9", {{"a.c", {"x", "y"}}}, kNow, kNow, kKeepAll).failure().fault,
      Fault::not_found);

  auto episodes = store_->collisions("p1", 0, 10);
  ASSERT_TRUE(episodes.ok());
  ASSERT_EQ(episodes.value().size(), 3u);
  // The episode seen most recently comes first.
  EXPECT_EQ(episodes.value()[0].members, (Names{"bo", "dee"}));
  EXPECT_EQ(episodes.value()[0].first_seen_ms, kNow + 100'000);
  // The a.c and b.c episodes were both last seen at kNow + 10'000, so either may come second; the
  // path tells them apart.
  const CollisionEpisode& grown =
      episodes.value()[2].path == "a.c" ? episodes.value()[2] : episodes.value()[1];
  EXPECT_EQ(grown.members, (Names{"ana", "bo", "cy"}));
  EXPECT_EQ(grown.first_seen_ms, kNow);
  EXPECT_EQ(grown.last_seen_ms, kNow + 10'000);
  // The second argument leaves out episodes last seen before that time, and the third, tried next,
  // caps how many are returned.
  EXPECT_EQ(store_->collisions("p1", kNow + 50'000, 10).value().size(), 1u);
  EXPECT_EQ(store_->collisions("p1", 0, 2).value().size(), 2u);
  EXPECT_TRUE(store_->collisions("p2", 0, 10).value().empty());
  EXPECT_EQ(store_->collisions("p9", 0, 10).failure().fault, Fault::not_found);

  // Drops the two last seen at kNow + 10'000 and keeps the one from kNow + 100'000.
  ASSERT_TRUE(store_->drop_collisions(kNow + 50'000).ok());
  EXPECT_EQ(store_->collisions("p1", 0, 10).value().size(), 1u);
}

// Only the time moves on: last_seen follows the board's clock, not the machine's.
TEST_P(StoreContract, EpisodeSeenAgainWithTheSameMembersMovesItsLastSeen) {
  create(1);
  // The gaps of 5 and 15 seconds are both inside the minute allowed, so three sightings make one
  // episode, from kNow to kNow + 20'000.
  for (const std::int64_t at : {kNow, kNow + 5'000, kNow + 20'000}) {
    ASSERT_TRUE(
        store_->record_collisions("p1", {{"a.c", {"ana", "bo"}}}, at, at - 60'000, kKeepAll).ok());
  }
  auto episodes = store_->collisions("p1", 0, 10);
  ASSERT_TRUE(episodes.ok());
  ASSERT_EQ(episodes.value().size(), 1u);
  EXPECT_EQ(episodes.value()[0].first_seen_ms, kNow);
  EXPECT_EQ(episodes.value()[0].last_seen_ms, kNow + 20'000);
}

// Past its bound a project loses the episodes seen least recently, whenever they began; other
// projects keep theirs. Past the store's bound, the least recently seen of any project go.
TEST_P(StoreContract, ProjectsAndTheStoreKeepTheirMostRecentlySeenEpisodes) {
  create(1);
  create(2);
  // Each project is bounded to 3 episodes here. The members are the same for all sightings, so
  // only path and time decide what stays.
  const auto record = [&](const char* project, std::vector<std::string> paths, std::int64_t at) {
    std::vector<CollisionSighting> sightings;
    for (std::string& path : paths) sightings.push_back({std::move(path), {"ana", "bo"}});
    ASSERT_TRUE(store_->record_collisions(project, sightings, at, at - 60'000, 3).ok());
  };
  const auto paths = [&](const char* project) {
    std::vector<std::string> out;
    // Held in a variable while the loop reads it, so that the references do not outlive the result
    // they point into.
    const auto episodes = store_->collisions(project, 0, 10);
    for (const CollisionEpisode& episode : episodes.value()) out.push_back(episode.path);
    std::sort(out.begin(), out.end());
    return out;
  };
  record("p2", {"x.c", "y.c", "z.c"}, kNow - 5'000);
  record("p1", {"a.c", "b.c"}, kNow);
  record("p1", {"c.c"}, kNow + 10'000);
  // Exactly at the bound of 3, so nothing has to go yet.
  EXPECT_EQ(paths("p1"), (std::vector<std::string>{"a.c", "b.c", "c.c"}));
  // a.c goes on; b.c and c.c, seen least recently, make room for d.c and e.c.
  record("p1", {"a.c", "d.c", "e.c"}, kNow + 20'000);
  EXPECT_EQ(paths("p1"), (std::vector<std::string>{"a.c", "d.c", "e.c"}));
  const auto episodes = store_->collisions("p1", 0, 10);
  for (const CollisionEpisode& episode : episodes.value()) {
    // a.c was continued and keeps its first start although it is the oldest to begin; d.c and e.c
    // began with the last call.
    EXPECT_EQ(episode.first_seen_ms, episode.path == "a.c" ? kNow : kNow + 20'000);
  }
  EXPECT_EQ(paths("p2"), (std::vector<std::string>{"x.c", "y.c", "z.c"}));

  // The whole store is bounded too: the episodes seen least recently go, whatever project they
  // are in (one address once filled thirty projects in seconds).
  ASSERT_TRUE(store_->trim_collisions(4).ok());
  EXPECT_EQ(paths("p1"), (std::vector<std::string>{"a.c", "d.c", "e.c"}));
  // Six episodes are stored and four may stay. The three of p2, last seen at kNow - 5'000, are the
  // oldest and equal in age, so only the number left is checked, not which one.
  EXPECT_EQ(paths("p2").size(), 1u);
  ASSERT_TRUE(store_->trim_collisions(3).ok());
  EXPECT_EQ(paths("p1"), (std::vector<std::string>{"a.c", "d.c", "e.c"}));
  EXPECT_TRUE(paths("p2").empty());
}

// Runs each case once per backend, with the backend's name at the end of the test's name. The
// PostgreSQL server is asked for inside the lambda, so it is first needed when a test wants a
// database and not when the tests are registered.
INSTANTIATE_TEST_SUITE_P(
    Stores, StoreContract,
    ::testing::Values(Backend{"sqlite", temp_sqlite_file},
                      Backend{"postgres", [] { return PostgresServer::shared().new_database(); }}),
    [](const auto& test) { return test.param.name; });

}  // namespace
}  // namespace tarnwick::board::testing
