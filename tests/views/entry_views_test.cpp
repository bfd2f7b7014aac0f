// Entry detail and revise: version chains, successors, co-retrieval partners, the new version's
// fields, refusals, failed writes and concurrent revisions.
#include <gtest/gtest.h>

#include <filesystem>

#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "support/file_size_cap.hpp"
#include "engine/retrieval_matrix.hpp"
#include "views/views_fixture.hpp"

namespace talvoreen::fact_views::test_support {
namespace {

using EntryViewsTest = ViewsTest;

// The chain is one step longer than the history a reply holds, so this pins the cut-off as well as
// the order. The lookup uses an 8-character prefix of a 12-character id.
TEST_F(EntryViewsTest, DetailOfAPrefixWithItsChainSuccessorAndPartners) {
  // A chain ver0 <- ver1 <- ... <- ver9, each version retired by the next.
  for (int i = 0; i < 10; ++i) {
    // Twelve characters as long as k is a single digit, like the other ids here; ver9 is the last
    // one that fits.
    const auto id = [](int k) { return "ver" + std::to_string(k) + "aaaaaaaa"; };
    Json f = {{"supersedes", i == 0 ? Json(nullptr) : Json(id(i - 1))}};
    // Version i ends on day i + 2: ver3 on March 5, ver8 on March 10. ver9 gets no end and stays
    // current.
    if (i < 9) f["valid_to"] = march(i + 2);
    put(proj(), id(i), "version " + std::to_string(i), march(1), f);
  }
  put(proj(), "partner1aaaa", "often together", march(2));
  put(proj(), "partner2aaaa", "retired partner", march(2), {{"valid_to", march(3)}});
  put(proj(), "partner3aaaa", "rarely together", march(2));
  put(proj(), "partner4aaaa", "least together", march(2));
  const std::string assoc = fact_vault::assoc_path(proj());
  // Counts with ver9 come out as partner1 3, partner2 2, partner3 1. The partner2 pairs are
  // written the other way round, so a pair has to count whichever side ver9 stands on.
  for (int i = 0; i < 3; ++i) fact_vault::append_assoc(assoc, Json({"ver9aaaaaaaa", "partner1aaaa"}));
  for (int i = 0; i < 2; ++i) fact_vault::append_assoc(assoc, Json({"partner2aaaa", "ver9aaaaaaaa"}));
  fact_vault::append_assoc(assoc, Json({"ver9aaaaaaaa", "partner3aaaa"}));
  // This pair does not name ver9, so partner4 has no count with it and must not move up when the
  // retired partner2 is dropped.
  fact_vault::append_assoc(assoc, Json({"partner4aaaa", "other"}));

  const Json reply = engine().get_entry("ws", root_, "ver9aaaa");
  ASSERT_TRUE(reply.contains("entry")) << reply.dump();
  EXPECT_EQ(reply["entry"]["id"], "ver9aaaaaaaa");
  EXPECT_EQ(reply.begin().key(), "entry");
  const Json& hist = reply["supersedes_history"];
  // ver9 has nine predecessors, ver8 down to ver0, but the walk stops after eight: the newest
  // comes first, ver1 is last and ver0 is left out.
  ASSERT_EQ(hist.size(), 8u);
  EXPECT_EQ(hist[0], (Json{{"id", "ver8aaaaaaaa"}, {"text", "version 8"},
                           {"valid_from", march(1)}, {"valid_to", march(10)}}));
  EXPECT_EQ(hist[7]["id"], "ver1aaaaaaaa");
  EXPECT_TRUE(reply["superseded_by"].is_null());
  // The retired partner takes one of the three places and is then dropped.
  EXPECT_EQ(reply["related"], Json::array({{{"id", "partner1aaaa"}, {"text", "often together"}},
                                           {{"id", "partner3aaaa"}, {"text", "rarely together"}}}));

  // Asked from the middle of the chain, the entry is a retired one: it is still found, and it
  // names its direct successor ver4, not the current end ver9.
  const Json older = engine().get_entry("ws", root_, "ver3aaaaaaaa");
  EXPECT_EQ(older["superseded_by"], "ver4aaaaaaaa");
  EXPECT_EQ(older["entry"]["valid_to"], march(5));
}

TEST_F(EntryViewsTest, PartnersOfEqualCountKeepTheOrderFirstMet) {
  put(proj(), "midaaaaaaaaa", "the entry", march(1));
  put(proj(), "zedaaaaaaaaa", "met first", march(1));
  put(proj(), "abcaaaaaaaaa", "met second", march(1));
  const std::string assoc = fact_vault::assoc_path(proj());
  // The pair with zed sorts after the pair with abc, but is met first.
  fact_vault::append_assoc(assoc, Json({"zedaaaaaaaaa", "midaaaaaaaaa"}));
  // Both partners have a count of one. Breaking the tie by id would put abc first, so the expected
  // order can only come from the order of the association lines.
  fact_vault::append_assoc(assoc, Json({"midaaaaaaaaa", "abcaaaaaaaaa"}));
  EXPECT_EQ(engine().get_entry("ws", root_, "midaaaaaaaaa")["related"],
            Json::array({{{"id", "zedaaaaaaaaa"}, {"text", "met first"}},
                         {{"id", "abcaaaaaaaaa"}, {"text", "met second"}}}));
}

TEST_F(EntryViewsTest, DetailWalkEndsOnLoopsAndOnIdsOfTheOtherDirectory) {
  put(proj(), "loopaaaaaaaa", "one", march(1), {{"supersedes", "loopbbbbbbbb"}});
  put(proj(), "loopbbbbbbbb", "two", march(1), {{"supersedes", "loopaaaaaaaa"}});
  put(user(), "elsewhereaaa", "user side", march(1));
  put(proj(), "crossaaaaaaa", "project side", march(1), {{"supersedes", "elsewhereaaa"}});
  put(proj(), "tagsaaaaaaaa", "tagged", march(1), {{"_scope", "self"}});

  // From loopa the walk takes loopb, whose predecessor is loopa again. The starting entry counts
  // as visited, so the history holds one item and the walk ends.
  EXPECT_EQ(engine().get_entry("ws", root_, "loopaaaaaaaa")["supersedes_history"].size(), 1u);
  // The predecessor exists, but in the user memory. The walk looks only in the directory where the
  // entry itself was found, so the history is an empty array, not null.
  EXPECT_EQ(engine().get_entry("ws", root_, "crossaaaaaaa")["supersedes_history"], Json::array());
  // A stored field named _scope does not come out in the reply.
  EXPECT_FALSE(engine().get_entry("ws", root_, "tagsaaaaaaaa")["entry"].contains("_scope"));
  // The lookup itself, unlike the walk, does reach the user memory.
  EXPECT_EQ(engine().get_entry("ws", root_, "elsewhereaaa")["entry"]["text"], "user side");
}

TEST_F(EntryViewsTest, DetailRefusesUnknownShortAndAmbiguousIds) {
  put(proj(), "abcdefgh1111", "one", march(1));
  put(proj(), "abcdefgh2222", "two", march(1));
  // In turn: empty, long enough but matching nothing, shorter than eight characters, and eight
  // characters that fit both entries. An ambiguous prefix gets the same answer as an unknown one;
  // no entry is picked.
  for (const std::string id : {"", "zzzzzzzz", "abcdef", "abcdefgh"}) {
    EXPECT_EQ(engine().get_entry("ws", root_, id),
              (Json{{"error", "unknown id: this memory holds no entry \"" + id + "\": it was never stored here, "
                              "or it was erased"}}))
        << id;
  }
}

TEST_F(EntryViewsTest, DetailTakesLastLinesFirstSuccessorsAndTextFormsOfIds) {
  put(proj(), "dupaaaaaaaaa", "first line", march(1));
  put(proj(), "dupaaaaaaaaa", "second line", march(2));
  // Two entries claim the same predecessor. For successors the first line in the log wins, while
  // for the entry itself the last line with its id wins.
  put(proj(), "firstsuccaaa", "first successor", march(3), {{"supersedes", "dupaaaaaaaaa"}});
  put(proj(), "othersuccaaa", "second successor", march(4), {{"supersedes", "dupaaaaaaaaa"}});
  // An id that is a number is named by its text form.
  put(proj(), "", "numbered", march(1), {{"id", 42}});
  // The link is the number 42 as well, so the walk has to compare text forms on both sides. The
  // history still gives the id back as the number, not as "42".
  put(proj(), "numsuccaaaaa", "after the number", march(2), {{"supersedes", 42}});
  // A partner whose last line is retired is shown by its last current line.
  put(proj(), "partneraaaaa", "current partner line", march(1));
  // Taking simply the last line would make this partner look retired and drop it from the reply;
  // the earlier current line has to be found instead.
  put(proj(), "partneraaaaa", "retired partner line", march(2), {{"valid_to", march(3)}});
  fact_vault::append_assoc(fact_vault::assoc_path(proj()), Json({"dupaaaaaaaaa", "partneraaaaa"}));

  const Json dup = engine().get_entry("ws", root_, "dupaaaaaaaaa");
  EXPECT_EQ(dup["entry"]["text"], "second line");
  EXPECT_EQ(dup["superseded_by"], "firstsuccaaa");
  EXPECT_EQ(dup["related"], Json::array({{{"id", "partneraaaaa"}, {"text", "current partner line"}}}));
  const Json num = engine().get_entry("ws", root_, "numsuccaaaaa");
  EXPECT_EQ(num["supersedes_history"], Json::array({{{"id", 42}, {"text", "numbered"},
                                                     {"valid_from", march(1)}, {"valid_to", nullptr}}}));
}

// Requests at once share the key hashes the engine keeps for a log while writers change it:
// appends, verdicts (operation lines put entries in place of others) and revisions. Every reply
// names what was asked for, a successor always names it back, and the kept hashes end as an
// engine with no cache builds them.
TEST_F(EntryViewsTest, DetailsAtOnceWithWritersSeeEveryEntryAndMatchAFreshEngine) {
  std::vector<std::string> ids;  // guarded by mu once the threads run
  for (int i = 0; i < 120; ++i) ids.push_back(add(proj(), "seed fact " + std::to_string(i)));
  std::mutex mu;
  // Returns a copy made under the lock, because a push_back in the appending thread can move the
  // vector's storage. The 120 seeds keep the modulus above zero.
  const auto pick = [&](std::mt19937& rng) {
    std::lock_guard lock(mu);
    return ids[rng() % ids.size()];
  };
  // Must equal the number of writer threads below: each takes one off when done, and the readers
  // loop until it reaches zero.
  std::atomic<int> writers_left{3};
  std::atomic<int> bad{0};
  std::string first_bad;  // guarded by mu
  // Counts every failure but keeps only the first reason, which is the one printed at the end.
  const auto fail = [&](const std::string& why) {
    std::lock_guard lock(mu);
    if (bad++ == 0) first_bad = why;
  };
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 120; ++i) {
      const std::string id = add(proj(), "appended fact " + std::to_string(i));
      // The lock is taken only after the append, so appends really run beside the other threads,
      // and an id is published only once its entry is stored.
      std::lock_guard lock(mu);
      ids.push_back(id);
    }
    --writers_left;
  });
  threads.emplace_back([&] {
    // Each thread has its own generator, since a shared one would be a data race. The fixed seeds
    // repeat the numbers drawn, not the way the threads interleave.
    std::mt19937 rng(3);
    for (int i = 0; i < 120; ++i) engine().feedback("ws", root_, pick(rng), i % 2 == 0 ? "helpful" : "stale");
    --writers_left;
  });
  threads.emplace_back([&] {
    std::mt19937 rng(4);
    // The replies are not checked: a pick may hit an entry that is already retired, and that
    // revision is rightly refused.
    for (int i = 0; i < 20; ++i) engine().revise("ws", root_, pick(rng), "revised fact " + std::to_string(i));
    --writers_left;
  });
  for (int r = 0; r < 4; ++r) {
    // r is copied because the loop changes it while the thread runs. The rest is held by
    // reference, which the joins below allow.
    threads.emplace_back([&, r] {
      std::mt19937 rng(10 + r);
      while (writers_left > 0) {
        const std::string id = pick(rng);
        const Json reply = engine().get_entry("ws", root_, id);
        if (json::get(json::get(reply, "entry"), "id") != id) {
          fail("detail of " + id + ": " + reply.dump());
          continue;
        }
        const Json& next = json::get(reply, "superseded_by");
        // A second request follows the link forward and checks that it points back. The new ids of
        // revisions are not in ids, so this is how the readers come to ask for them.
        if (next.is_string() &&
            json::get(json::get(engine().get_entry("ws", root_, next.get<std::string>()), "entry"), "supersedes") != id) {
          fail("successor " + next.dump() + " of " + id + " does not name it");
        }
        if (engine()._find_dir(root_, "ws", id) != proj()) fail("no directory for " + id);
      }
    });
  }
  // After the joins no thread writes any more, so first_bad can be read without the lock and the
  // log below is final.
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0) << first_bad;

  const fact_vault::EntryListPtr log = fact_vault::load_entries(fact_vault::jsonl_path(proj()));
  // Both engines hash the same loaded list. The warm one may build on hashes kept through all the
  // changes, the cold one starts from nothing, so a stale or misplaced hash shows as a difference.
  daemon::test_support::TestEngine cold(std::nullopt, daemon::test_support::seams_for(machine_));
  const auto warm_keys = engine()._key_hashes_of(log);
  const auto cold_keys = cold._key_hashes_of(log);
  EXPECT_EQ(warm_keys->id, cold_keys->id);
  EXPECT_EQ(warm_keys->supersedes, cold_keys->supersedes);
}

class ReviseTest : public ViewsTest {
 protected:
  // The log as written, in file order, with the retirement and pin lines that load_entries folds
  // into the entries. Lines that do not parse are skipped, so a count here is of whole records.
  std::vector<Json> log_lines() {
    std::vector<Json> out;
    for (const auto& l : lines_of(fact_vault::jsonl_path(proj()))) {
      if (const auto j = json::parse(l)) out.push_back(*j);
    }
    return out;
  }
};

TEST_F(ReviseTest, NewVersionCarriesTheOldFieldsAndRetiresTheOld) {
  // The domain in the new version's provenance comes from this setting, not from the old entry.
  env_.set("TALVOREEN_EXTRACT_DOMAIN", "conversational");
  put(proj(), "oldaaaaaaaaa", "Port is 8080", march(1),
      {{"type", "procedural"}, {"tags", {"net"}}, {"salience", 0.3}, {"pinned", true},
       {"polarity", "avoid"}, {"subject", "api port"}, {"detail", std::string(300, 'd')},
       {"command", "run server"}, {"provenance", {{"source", "user"}, {"channel", "chan1"}, {"x", 1}}}});
  // Neither the absent argument nor the empty string after it replaces anything: type and tags are
  // carried over from the old version.
  const Json reply = engine().revise("ws9", root_, "oldaaaaa", "  Port is 8081.  ", std::nullopt,
                                     std::string(""), std::string("the config moved."));
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["superseded"], "oldaaaaaaaaa");
  const std::string nid = reply["id"];

  const auto lines = log_lines();
  // The retirement, the new version and its pin, as one append: no stop leaves one of them alone.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1]["invalidate"], "oldaaaaaaaaa");
  EXPECT_EQ(lines[1]["by"], "revise:" + nid);
  const Json& e = lines[2];
  EXPECT_EQ(e["id"], nid);
  EXPECT_EQ(e["type"], "procedural");
  // The text is trimmed, and the final stops of both text and reason go before they are joined, so
  // the sentence reads on.
  EXPECT_EQ(e["text"], "Port is 8081 — because the config moved");
  EXPECT_EQ(e["tags"], Json({"net"}));
  EXPECT_EQ(e["supersedes"], "oldaaaaaaaaa");
  // The old 0.3 is raised to the floor of 0.6; a higher value is kept, as the table test below
  // shows with 0.9.
  EXPECT_EQ(e["salience"], 0.6);
  EXPECT_EQ(e["pinned"], true);
  EXPECT_EQ(e["provenance"]["source"], "agent-tool");
  EXPECT_EQ(e["provenance"]["domain"], "conversational");
  // The old entry's channel wins over the workspace ws9 of this call. The source is replaced, and
  // the unknown key x is not carried.
  EXPECT_EQ(e["provenance"]["channel"], "chan1");
  EXPECT_FALSE(e["provenance"].contains("x"));
  EXPECT_EQ(e["polarity"], "avoid");
  EXPECT_EQ(e["subject"], "api port");
  // The old detail has 300 characters; the new version keeps the first 240.
  EXPECT_EQ(e["detail"], std::string(240, 'd'));
  EXPECT_FALSE(e.contains("command"));
  EXPECT_EQ(lines[3]["pin"], nid);
  EXPECT_EQ(lines[3]["value"], true);

  // The old version is no longer current; the chain grows only from its end.
  EXPECT_EQ(engine().revise("ws9", root_, "oldaaaaaaaaa", "again"),
            (Json{{"error", "not current — revise the latest version (see get)"}}));
  EXPECT_EQ(engine().revise("ws9", root_, nid, "third")["ok"], true);
}

TEST_F(ReviseTest, SalienceFloorPolarityChannelAndWhyTable) {
  struct Case {
    Json fields;
    std::optional<std::string> why;
    std::string ws;
    double salience;
    bool polarity;
    Json provenance_channel;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{{"salience", 0.9}, {"polarity", "prefer"}}, std::nullopt, "", 0.9, false, nullptr, "new"},
      {{{"salience", 0.3}}, std::string("   "), "wsA", 0.6, false, "wsA", "new — because"},
      {Json::object(), std::string("x..."), "", 0.6, false, nullptr, "new — because x"},
  };
  int k = 0;
  for (const Case& c : cases) {
    Json fields = c.fields;
    // Without an old channel the workspace of the call becomes the channel, and an empty workspace
    // leaves the key out.
    fields["provenance"] = Json::object();
    // An entry without a salience at all counts as 0.6.
    if (!c.fields.contains("salience")) fields["salience"] = kAbsent;
    // k is already one higher when the checks print it, so a message with 1 is about the first
    // row.
    const std::string id = "case" + std::to_string(k++) + "aaaaaaa";
    put(proj(), id, "old", march(1), fields);
    const Json reply = engine().revise(c.ws, root_, id, "new..", std::nullopt, std::nullopt, c.why);
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    Json e;
    for (const Json& l : log_lines()) {
      if (l.value("id", "") == reply["id"]) e = l;
    }
    EXPECT_EQ(e["salience"], c.salience) << k;
    EXPECT_EQ(e.contains("polarity"), c.polarity) << k;
    EXPECT_EQ(json::get(e["provenance"], "channel"), c.provenance_channel) << k;
    // Without a reason the text keeps its stops, "new..". A blank reason still counts as given and
    // leaves a bare "because".
    EXPECT_EQ(e["text"], c.why ? c.text : "new..") << k;
  }
}

TEST_F(ReviseTest, RefusalsInTheirOrder) {
  put(proj(), "liveaaaaaaaa", "live", march(1));
  const auto unknown = [](const std::string& id) {
    return Json{{"error", "unknown id: this memory holds no entry \"" + id + "\": it was never stored here, or it "
                          "was erased"}};
  };
  // The text is empty too, yet the answer is about the id: the id is looked up before the text is
  // judged.
  EXPECT_EQ(engine().revise("ws", root_, "nothere1", ""), unknown("nothere1"));
  // The prefix fits exactly one entry but has only four characters, so length alone refuses it.
  EXPECT_EQ(engine().revise("ws", root_, "live", "x"), unknown("live"));
  EXPECT_EQ(engine().revise("ws", root_, "liveaaaa", " \n "), (Json{{"error", "empty text"}}));
  // A zero-width space and a byte order mark count as blank, though neither is ordinary white
  // space.
  EXPECT_EQ(engine().revise("ws", root_, "liveaaaa", "\u200b\ufeff"), (Json{{"error", "empty text"}}));
  EXPECT_EQ(log_lines().size(), 1u);
}

TEST_F(ReviseTest, AFailedAppendIsNoSuccess) {
  put(proj(), "liveaaaaaaaa", "live", march(1));
  const auto size = std::filesystem::file_size(fact_vault::jsonl_path(proj()));
  Json reply;
  {
    // With the cap at the present size not one more byte fits, so the append must fail. The inner
    // block lifts the cap before the checks and the retry.
    talvoreen::testing::FileSizeCap cap(size);
    reply = engine().revise("ws", root_, "liveaaaaaaaa", "new");
  }
  // Which file, and the system's words for why.
  EXPECT_EQ(reply, (Json{{"error", "cannot revise: " + fact_vault::jsonl_path(proj()) + ": File too large"}}));
  EXPECT_EQ(log_lines().size(), 1u);
  // The failed attempt must not have retired the entry in memory either, or this would be refused
  // as not current.
  EXPECT_EQ(engine().revise("ws", root_, "liveaaaaaaaa", "new")["ok"], true);
}

// All six ask for the same current entry. The check that it is current and the append have to be
// one step, or two threads could both pass the check and give it two successors.
TEST_F(ReviseTest, ConcurrentRevisionsOfOneEntryNeverFork) {
  put(proj(), "liveaaaaaaaa", "live", march(1));
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      if (engine().revise("ws", root_, "liveaaaaaaaa", "v" + std::to_string(i))["ok"] == true) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  int successors = 0;
  // Counted in the log as well as in the replies. A line without the key yields null, which does
  // not equal the id and adds nothing.
  for (const Json& l : log_lines()) successors += l.value("supersedes", Json()) == "liveaaaaaaaa";
  EXPECT_EQ(successors, 1);
}

TEST_F(ReviseTest, ARevisionDropsTheDirectorysSimilarityMatrix) {
  put(proj(), "liveaaaaaaaa", "live", march(1));
  // Empty records are enough, since only their presence is checked. The one for the user memory
  // shows that the drop is limited to the directory that was written.
  engine()._matcache.put(proj(), std::make_shared<const daemon::MatCacheRecord>());
  engine()._matcache.put(user(), std::make_shared<const daemon::MatCacheRecord>());
  ASSERT_EQ(engine().revise("ws", root_, "liveaaaaaaaa", "new")["ok"], true);
  EXPECT_FALSE(engine()._matcache.get(proj()).has_value());
  EXPECT_TRUE(engine()._matcache.get(user()).has_value());
}

}  // namespace
}  // namespace talvoreen::fact_views::test_support
