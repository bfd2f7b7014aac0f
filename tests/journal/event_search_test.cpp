// The embedding index of journal events: texts, signatures, the index file and nearest events.
#include "journal/event_search.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "common/files.hpp"
#include "journal/event_digests_fixture.hpp"
#include "models/model_runtime.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace talvoreen::event_search {
namespace {

using event_journal::EventPtr;
using event_journal::testing::as_events;
using event_journal::testing::ev;
using talvoreen::testing::append_file;
using talvoreen::testing::ChildProcess;
using talvoreen::testing::read_file;
using talvoreen::testing::replace_twice;
using talvoreen::testing::ScopedTempDir;
using talvoreen::testing::write_file;
using Vectors = std::vector<std::vector<double>>;

// An embedder that records the batches it is given and answers through `answer`.
struct FakeEmbedder {
  // Holds one entry per call, in order. A batch is pushed before `answer` runs, so a batch that
  // gets no vectors still counts.
  std::vector<std::vector<std::string>> calls;
  std::function<std::optional<Vectors>(const std::vector<std::string>&, size_t call)> answer =
      [](const std::vector<std::string>& texts, size_t) {
        Vectors out;
        // The first component is the length of the text, so "command make target0" gives {20, 1,
        // 0}. Every default vector has three components.
        for (const std::string& t : texts) out.push_back({static_cast<double>(t.size()), 1.0, 0.0});
        return std::optional<Vectors>(out);
      };

  // The returned function keeps a pointer to this object, so the fake must outlive it. Because
  // `answer` is looked up at each call, a test may replace it between two runs. The call number is
  // zero-based, taken after the push, and clearing `calls` starts it again at 0.
  Embedder fn() {
    return [this](const std::vector<std::string>& texts) {
      calls.push_back(texts);
      return answer(texts, calls.size() - 1);
    };
  }
  size_t texts_embedded() const {
    size_t n = 0;
    for (const auto& c : calls) n += c.size();
    return n;
  }
};

// Hands the text on without a prefix, for the tests that don't look at passage wording.
const PassageFn kSame = [](const std::string& t) { return t; };

// `n` command events with distinct texts, steps from `first`.
EventList commands(int n, int first = 0) {
  // The step is also part of the command text. The same arguments therefore give the same
  // signatures again in a fresh list, while ranges that don't overlap share none. The tests use
  // the first to stand for a later run over the same journal.
  std::vector<Json> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(ev(first + i, "command", {{"cmd", "make target" + std::to_string(first + i)}}));
  }
  return as_events(out);
}

// Computes the signature from the event itself, so a test can look it up without reading the index
// file.
std::string sig_field(const EventPtr& e) { return _sig(*e); }

// Gives each test a folder of its own, so one test never finds another's index. The members are
// initialised in the order they are declared: the folder first, then its path, then the index path
// made from that. Reordering them would read a member before it is set.
class EventSearch : public ::testing::Test {
 protected:
  const ScopedTempDir tmp_{"evsearch"};
  const std::string dir_ = tmp_.path();
  const std::string index_ = index_path(dir_);
};

TEST(EventSearchText, KindActionAndBody) {
  // The action falls back from an empty `cmd` to `path`, and `tool` serves where neither is given.
  // `new` is taken before `old`. White space is cut at the ends of the whole text only: " o "
  // keeps its leading space beside the joining one, hence the two spaces in "tool Grep  o". A kind
  // that is absent or empty leaves no leading space.
  const std::pair<Json, std::string> cases[] = {
      {{{"ev", "command"}, {"cmd", "pytest -q"}, {"result", "3 passed"}},
       "command pytest -q 3 passed"},
      {{{"ev", "file_edit"}, {"cmd", ""}, {"path", "./a.py"}, {"new", "x = 1\n"}, {"old", "x"}},
       "file_edit ./a.py x = 1"},
      {{{"ev", "tool"}, {"tool", "Grep"}, {"old", " o "}}, "tool Grep  o"},
      {{{"tool", "Grep"}}, "Grep"},
      {{{"ev", ""}, {"result", "out"}}, "out"},
      {Json::object(), ""},
  };
  for (const auto& [e, want] : cases) EXPECT_EQ(_event_text(e), want) << e.dump();
  // The body is cut at 700 characters: 1000 go in and 700 come out, while the kind and path before
  // it stay whole.
  const Json long_new{{"ev", "file_create"}, {"path", "p"}, {"new", std::string(1000, 'n')}};
  EXPECT_EQ(_event_text(long_new), "file_create p " + std::string(700, 'n'));
}

TEST(EventSearchSig, HashOfStepKindAndTextHead) {
  // The hashes are written out because signatures are stored in index files. A change in how they
  // are made would leave every stored vector unmatched, and this line would show it.
  EXPECT_EQ(_sig({{"step", 12}, {"ev", "command"}, {"cmd", "pytest -q"}}), "83401cbe1b93be46");
  EXPECT_EQ(_sig({{"tool", "x"}}), "b48a82b82638ecb3");  // no step, no kind: None|None|x
  // Texts that differ only after their 200th character sign alike.
  const std::string head(250, 'c');
  // The text is "command " (8 characters) and 250 times c, so the differing letter is the 259th
  // and lies beyond the part that is hashed.
  EXPECT_EQ(_sig({{"step", 1}, {"ev", "command"}, {"cmd", head + "a"}}),
            _sig({{"step", 1}, {"ev", "command"}, {"cmd", head + "b"}}));
  // The same command at another step is another event and needs its own signature.
  EXPECT_NE(_sig({{"step", 1}, {"ev", "command"}, {"cmd", "a"}}),
            _sig({{"step", 2}, {"ev", "command"}, {"cmd", "a"}}));
}

TEST_F(EventSearch, LineFormatAndRounding) {
  EventList events = as_events({ev(3, "test_run", {{"cmd", "pytest -q"}, {"result", "3 passed"}})});
  FakeEmbedder embed;
  // One value for each rounding case at five decimals: 0.123456 becomes 0.12346, 0.000001 falls to
  // 0.0, 0.00001 just survives as 1e-05, -0.000004 keeps its sign as -0.0, and the whole number 2
  // is written as 2.0.
  embed.answer = [](const std::vector<std::string>&, size_t) {
    return std::optional<Vectors>(Vectors{{0.123456, 0.000001, 0.00001, -0.000004, 2}});
  };
  const SigMap have = ensure_index(dir_, events, embed.fn(), kSame);
  EXPECT_EQ(read_file(index_),
            "{\"sig\": \"e75d217c1be9724e\", \"step\": 3, "
            "\"v\": [0.12346, 0.0, 1e-05, -0.0, 2.0]}\n");
  ASSERT_EQ(have.count("e75d217c1be9724e"), 1u);
  // The map returned by the very call that embeds holds the rounded values too, so it agrees with
  // what a later read of the file gives. The sign of -0.0 is tested by the file text alone, since
  // -0.0f equals 0.0f.
  EXPECT_EQ(*have.at("e75d217c1be9724e"), (Vector{0.12346f, 0.0f, 0.00001f, -0.0f, 2.0f}));
}

TEST_F(EventSearch, WithoutAnEmbedderTheFileAloneAnswers) {
  const EventList events = commands(2);
  // A null embedder is allowed: the call then returns what the file holds, here nothing, and must
  // not create an empty index as a side effect.
  EXPECT_TRUE(ensure_index(dir_, events, nullptr, kSame).empty());
  EXPECT_FALSE(files::exists(index_));
}

TEST_F(EventSearch, ASecondCallEmbedsNothing) {
  EventList events = commands(5);
  FakeEmbedder embed;
  const SigMap first = ensure_index(dir_, events, embed.fn(), kSame);
  const std::string file = read_file(index_);
  // A fresh list with the same signatures, so the vectors must be found through the index and not
  // through the event objects of the first run.
  EventList again = commands(5);
  const SigMap second = ensure_index(dir_, again, embed.fn(), kSame);
  EXPECT_EQ(embed.calls.size(), 1u);
  // Comparing the bytes shows that nothing was appended, not even a repeated line that would read
  // back alike.
  EXPECT_EQ(read_file(index_), file);
  ASSERT_EQ(first.size(), 5u);
  for (const auto& [sig, v] : first) EXPECT_EQ(*second.at(sig), *v);
}

TEST_F(EventSearch, BatchesAndPassageText) {
  EventList events = commands(130);
  FakeEmbedder embed;
  ensure_index(dir_, events, embed.fn(), [](const std::string& t) { return "passage: " + t; });
  // With the default batch size of 64, 130 events are sent as 64, 64 and 2. The passage function
  // has already been applied to the texts the embedder sees.
  ASSERT_EQ(embed.calls.size(), 3u);
  EXPECT_EQ(embed.calls[0].size(), 64u);
  EXPECT_EQ(embed.calls[1].size(), 64u);
  EXPECT_EQ(embed.calls[2].size(), 2u);
  EXPECT_EQ(embed.calls[0][0], "passage: command make target0");
  // The model runtime's passage function fits as it is.
  EventList more = commands(1, 500);
  ensure_index(dir_, more, embed.fn(), model_runtime::_e5_passage);
  // This passage function is expected to leave the text without a prefix. Step 500 lies outside
  // the first range, so its event is new and makes a batch of one.
  EXPECT_EQ(embed.calls.back(), std::vector<std::string>{"command make target500"});
}

TEST_F(EventSearch, AnEmbedderThatGivesNothingEndsTheEmbedding) {
  EventList events = commands(130);
  FakeEmbedder embed;
  // A copy of the default answer, taken before `answer` is replaced, so that the replacements
  // below can still call it.
  const auto plain = embed.answer;
  embed.answer = [plain](const std::vector<std::string>& texts, size_t call) {
    // The second batch gets a list that is present but empty. That stops the run: the third batch
    // is never asked for, and the 64 vectors of the first are kept.
    return call == 1 ? std::optional<Vectors>(Vectors{}) : plain(texts, call);
  };
  const SigMap have = ensure_index(dir_, events, embed.fn(), kSame);
  EXPECT_EQ(embed.calls.size(), 2u);
  EXPECT_EQ(have.size(), 64u);
  EXPECT_EQ(have.count(sig_field(events[63])), 1u);
  EXPECT_EQ(have.count(sig_field(events[64])), 0u);

  // Fewer vectors than texts: the first events of the batch only.
  embed.answer = [plain](const std::vector<std::string>& texts, size_t call) {
    // Call numbers go on from 2 here. The 66 events without a vector are sent as 64 and 2; the
    // first answer is cut to 3 vectors and the second is left alone. Unlike an empty answer, a
    // short one does not end the run.
    auto out = plain(texts, call);
    if (out->size() > 3) out->resize(3);
    return out;
  };
  EventList rest = commands(130);
  const SigMap after = ensure_index(dir_, rest, embed.fn(), kSame);
  EXPECT_EQ(after.size(), 64u + 3 + 2);  // the 66 left come in slices of 64 and 2
  // The slice starts at event 64, so its three vectors belong to events 64, 65 and 66. Event 67 is
  // the first to go without.
  EXPECT_EQ(after.count(sig_field(rest[66])), 1u);
  EXPECT_EQ(after.count(sig_field(rest[67])), 0u);
}

TEST_F(EventSearch, EventsWithoutTextAreSignedNeverEmbedded) {
  // One event has no kind and the other an empty one, and neither has an action or body, so both
  // texts are empty. They must not reach the embedder or appear in the map.
  EventList events = as_events({Json{{"step", 1}}, Json{{"step", 2}, {"ev", ""}}});
  FakeEmbedder embed;
  EXPECT_TRUE(ensure_index(dir_, events, embed.fn(), kSame).empty());
  EXPECT_TRUE(embed.calls.empty());
}

TEST_F(EventSearch, BadAndTornLinesAreSkippedAndEmbeddedAgain) {
  EventList events = commands(3);
  FakeEmbedder embed;
  ensure_index(dir_, events, embed.fn(), kSame);
  // Taken from the events, because the file is about to be overwritten with lines built around
  // these signatures.
  const std::string s0 = sig_field(events[0]);
  const std::string s1 = sig_field(events[1]);
  const std::string s2 = sig_field(events[2]);
  // A later line for a signature wins; bad lines of every kind are skipped; the last is torn.
  write_file(index_,
             "{\"sig\": \"" + s0 + "\", \"step\": 0, \"v\": [1.0, 0.0]}\n"
             "{\"sig\": \"" + s0 + "\", \"step\": 0, \"v\": [0.0, 2.0]}\n"
             "not json\n[1, 2]\n{\"sig\": 5, \"v\": [1.0]}\n{\"sig\": \"" + s1 + "\", \"v\": [\"a\"]}\n"
             "{\"sig\": \"" + s1 + "\", \"v\": []}\n{\"sig\": \"" + s1 + "\", \"v\": [NaN]}\n"
             "{\"sig\": \"\xff\", \"v\": [1.0]}\n"
             "{\"sig\": \"" + s2 + "\", \"v\": [1.0");
  EventList again = commands(3);
  // Forgets the batch of the first run, so the counts below cover the repair alone.
  embed.calls.clear();
  const SigMap have = ensure_index(dir_, again, embed.fn(), kSame);
  // Both lines for this signature are valid, and the later one, [0.0, 2.0], replaces the earlier.
  EXPECT_EQ(*have.at(s0), (Vector{0.0f, 2.0f}));
  ASSERT_EQ(embed.calls.size(), 1u);
  EXPECT_EQ(embed.calls[0].size(), 2u);  // events 1 and 2
  // The new lines start on a line of their own, after the torn one, and are read from now on.
  EXPECT_NE(read_file(index_).find("[1.0\n{\"sig\""), std::string::npos);
  EventList third = commands(3);
  embed.calls.clear();
  // All three are found now although the bad lines are still in the file: they are passed over at
  // each read, and the lines appended after them count.
  EXPECT_EQ(ensure_index(dir_, third, embed.fn(), kSame).size(), 3u);
  EXPECT_TRUE(embed.calls.empty());
}

TEST_F(EventSearch, VectorsOfAnotherLengthThanTheQuerysAreEmbeddedAgain) {
  EventList events = commands(2);
  FakeEmbedder embed;  // three components
  ensure_index(dir_, events, embed.fn(), kSame);
  embed.answer = [](const std::vector<std::string>& texts, size_t) {
    return std::optional<Vectors>(Vectors(texts.size(), {1.0, 0.0, 0.0, 1.0}));
  };
  EventList again = commands(2);
  // The last two arguments are the batch size and the expected vector length. Stored vectors of
  // three components count as absent when four are asked for, so both events are embedded again in
  // one batch.
  const SigMap have = ensure_index(dir_, again, embed.fn(), kSame, 64, 4);
  EXPECT_EQ(embed.calls.size(), 2u);
  EXPECT_EQ(have.at(sig_field(again[0]))->size(), 4u);
  EventList third = commands(2);
  ensure_index(dir_, third, embed.fn(), kSame, 64, 4);
  EXPECT_EQ(embed.calls.size(), 2u);  // the newer lines win
}

TEST_F(EventSearch, TheIndexFollowsTheFileWhenOthersWriteIt) {
  EventList events = commands(2);
  FakeEmbedder embed;
  ensure_index(dir_, events, nullptr, kSame);  // an empty index, remembered
  const std::string s0 = sig_field(events[0]);
  // Written past ensure_index, as another process would do it. The next call must notice the
  // growth and not answer from the empty index it remembers.
  append_file(index_, "{\"sig\": \"" + s0 + "\", \"step\": 0, \"v\": [1.0, 1.0]}\n");
  EXPECT_EQ(*ensure_index(dir_, events, nullptr, kSame).at(s0), (Vector{1.0f, 1.0f}));
  // A second line for the same signature, appended after the first was read, replaces the vector
  // already in memory.
  append_file(index_, "{\"sig\": \"" + s0 + "\", \"step\": 0, \"v\": [3.0, 1.0]}\n");
  EXPECT_EQ(*ensure_index(dir_, events, nullptr, kSame).at(s0), (Vector{3.0f, 1.0f}));
  // Replaced by a shorter file: read again from its start.
  write_file(index_ + ".new", "{\"sig\": \"" + s0 + "\", \"v\": [5.0]}\n");
  ASSERT_EQ(::rename((index_ + ".new").c_str(), index_.c_str()), 0);
  EXPECT_EQ(*ensure_index(dir_, events, nullptr, kSame).at(s0), (Vector{5.0f}));
  // Once the file is gone its remembered vectors must go too, so the answer is empty again.
  ASSERT_TRUE(files::remove_file(index_));
  EXPECT_TRUE(ensure_index(dir_, events, nullptr, kSame).empty());
}

// Indexes renamed over the one read (each longer than the one before, as another process's
// rewrite leaves them): every read follows the file there now, even where it could take the
// number of the one read.
TEST_F(EventSearch, AnIndexRenamedOverTheOneReadIsReadWhole) {
  EventList events = commands(1);
  const std::string s0 = sig_field(events[0]);
  for (int round = 1; round <= 60; ++round) {
    std::string text;
    // Each round has one filler line more than the last, so the file only grows. A reader that
    // took growth for an append would start in the middle of the new file.
    for (int i = 0; i < round; ++i) text += "{\"sig\": \"other" + std::to_string(i) + "\", \"v\": [0.0]}\n";
    // The value is the round number, so a vector left over from an earlier round can't pass for
    // the present one.
    text += "{\"sig\": \"" + s0 + "\", \"v\": [" + std::to_string(round) + ".0]}\n";
    replace_twice(index_, text);
    const SigMap have = ensure_index(dir_, events, nullptr, kSame);
    ASSERT_EQ(*have.at(s0), (Vector{static_cast<float>(round)})) << "round " << round;
  }
}

TEST_F(EventSearch, AnIndexThatCannotBeWrittenThrows) {
  EventList events = commands(1);
  FakeEmbedder embed;
  // The folder is not created for the caller, and the failed write reaches them as an exception
  // instead of a map that was never stored.
  EXPECT_THROW(ensure_index(dir_ + "/missing", events, embed.fn(), kSame), std::system_error);
}

TEST(EventSearchNearest, RanksByCosineBestFirst) {
  const EventList signed_events = commands(6);
  SigMap have;
  const auto put = [&](size_t i, Vector v) {
    // Fills the map directly, keyed by signature, so ranking is tested without a file or an
    // embedder.
    have[_sig(*signed_events[i])] = std::make_shared<const Vector>(std::move(v));
  };
  put(0, {1, 0});
  put(1, {0, 1});
  put(2, {0, 0});     // a zero vector scores 0 and stays
  put(3, {1, 0, 0});  // another model's length: left out
  put(4, {2, 0});     // the same direction as event 0, after it
  // event 5 has no vector
  const auto steps = [](const EventList& got) {
    std::vector<int64_t> out;
    for (const EventPtr& e : got) out.push_back((*e)["step"].get<int64_t>());
    return out;
  };
  // Events 0 and 4 both have cosine 1 and keep their given order, although {2, 0} has the larger
  // dot product. Events 1 and 2 score 0 and follow in given order. Events 3 and 5 have no vector
  // that can be compared and are left out.
  EXPECT_EQ(steps(semantic_events(signed_events, {1, 0}, have)),
            (std::vector<int64_t>{0, 4, 1, 2}));
  // The limit is applied after ranking, so event 4 is kept and event 1, which comes earlier in the
  // list, is not.
  EXPECT_EQ(steps(semantic_events(signed_events, {1, 0}, have, 2)), (std::vector<int64_t>{0, 4}));
  EXPECT_TRUE(semantic_events(signed_events, {1, 0}, have, 0).empty());
  // An empty query matches the length of no stored vector, so nothing is ranked.
  EXPECT_TRUE(semantic_events(signed_events, {}, have).empty());
  EXPECT_EQ(steps(semantic_events(signed_events, {0, 0}, have)),  // all 0: the given order
            (std::vector<int64_t>{0, 1, 2, 4}));
}

TEST_F(EventSearch, ConcurrentIndexersLeaveWholeLines) {
  // Three processes and two threads index 150 events each into one file, 750 lines in all.
  constexpr int kProcs = 3;
  constexpr int kThreads = 2;
  constexpr int kEach = 150;
  // Long vectors make interleaved writes visible.
  const auto long_vectors = [](const std::vector<std::string>& texts) {
    return std::optional<Vectors>(Vectors(texts.size(), std::vector<double>(300, 0.5)));
  };
  // Each caller passes its own `first` (0, 1000 and 2000 for the processes, 10000 and 11000 for
  // the threads), so no signature is written twice and lines can be counted exactly. A batch size
  // of 16 splits the 150 events into ten batches, which gives the writers more chances to meet.
  const auto index_some = [this, long_vectors](int first) {
    EventList events = commands(kEach, first);
    const SigMap have = ensure_index(dir_, events, long_vectors, kSame, 16);
    return std::all_of(events.begin(), events.end(),
                       [&have](const EventPtr& e) { return have.contains(sig_field(e)); });
  };
  std::vector<ChildProcess> procs;
  for (int p = 0; p < kProcs; ++p) {
    // A failed expectation in a child would not be counted in this process, so the result travels
    // back as the exit code.
    procs.emplace_back([&index_some, p] { return index_some(p * 1000) ? 0 : 1; });
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&index_some, t] { EXPECT_TRUE(index_some(10000 + t * 1000)); });
  }
  for (auto& th : threads) th.join();
  for (ChildProcess& p : procs) EXPECT_EQ(p.exit_code(), 0);
  EventList none;
  std::string data = read_file(index_);
  size_t lines = 0;
  for (const std::string_view line : files::split_lines_lf(data)) {
    // A line cut or mixed with another writer's would not parse, and a lost one would show in the
    // count below.
    EXPECT_TRUE(json::parse(line).has_value());
    ++lines;
  }
  EXPECT_EQ(lines, size_t{(kProcs + kThreads) * kEach});
  // An empty event list still returns every vector in the file: the map is not limited to the
  // events passed in.
  EXPECT_EQ(ensure_index(dir_, none, nullptr, kSame).size(), size_t{(kProcs + kThreads) * kEach});
}

}  // namespace
}  // namespace talvoreen::event_search
