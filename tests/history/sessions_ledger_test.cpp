// The sessions ledger: reading, locked appends across threads and processes, live records and
// the session report.
#include <signal.h>

#include <set>
#include <thread>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "history/history_test_support.hpp"
#include "support/child_process.hpp"

namespace talvoreen::history_import::testing {
namespace {

using talvoreen::testing::ChildProcess;

// Follows session records from the ledger file to the report shown for them. Records are appended
// as JSON lines and read back as one state per session; such a state is the input from which
// _live_record builds the next record and _reported_state works out the coverage to show. The
// LedgerTest cases use real files under a temporary folder, while the later tests work on literal
// states. Those literals go through rec, which dereferences the parse result unchecked, so its
// text has to be valid JSON.
Json rec(const std::string& text) { return *json::parse(text); }

class LedgerTest : public ::testing::Test {
 protected:
  // The ledger's folder lies two levels below the temporary one, so the append test also covers
  // making missing parent folders.
  std::string mem_dir() const { return dir_.path("proj/.talvoreen/memory"); }
  std::string ledger() const { return _sessions_ledger_path(mem_dir()); }
  ScopedTempDir dir_;
};

TEST_F(LedgerTest, PathIsSessionsJsonlInTheDirectory) {
  EXPECT_EQ(_sessions_ledger_path("/p/.talvoreen/memory"), "/p/.talvoreen/memory/sessions.jsonl");
}

TEST_F(LedgerTest, AMissingLedgerIsEmpty) {
  EXPECT_EQ(_read_sessions_ledger(mem_dir()), Json::object());
}

// The latest line of a session is its state, at the place of the session's first line; every
// line that is not a whole record with a session id is skipped alone.
TEST_F(LedgerTest, LatestLinePerSessionInFirstSeenOrder) {
  // Session a is first stored with 10 and later with 20, so it keeps first place with 20. Session
  // d shows that a CRLF line end is accepted. Session c is absent because one of its lines is an
  // array and the other holds a lone \xe9 byte, which is not valid UTF-8. The last line breaks off
  // without a line end, as after an interrupted write.
  write_file(ledger(),
             "{\"session\": \"a\", \"covered_bytes\": 10}\n"
             "not json\n"
             "{\"session\": \"b\", \"covered_bytes\": 1}\n"
             "[\"session\", \"c\"]\n"
             "{\"covered_bytes\": 99}\n"
             "{\"session\": \"\", \"covered_bytes\": 98}\n"
             "{\"session\": 7, \"covered_bytes\": 97}\n"
             "{\"session\": \"c\", \"text\": \"caf\xe9\"}\n"
             "{\"session\": \"a\", \"covered_bytes\": 20}\n"
             "\n"
             "{\"session\": \"d\", \"covered_bytes\": 5}\r\n"
             "{\"session\": \"b\", \"covered_bytes\": 2, \"src\": \"live\"}\n"
             "{\"session\": \"e\", \"covered_byt");
  const Json got = _read_sessions_ledger(mem_dir());
  const Json want = rec(R"({"a": {"session": "a", "covered_bytes": 20},
                            "b": {"session": "b", "covered_bytes": 2, "src": "live"},
                            "d": {"session": "d", "covered_bytes": 5}})");
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.dump(), want.dump());  // key order too
}

TEST_F(LedgerTest, AppendWritesOneRenderedLineAndMakesTheDirectory) {
  ASSERT_TRUE(_ledger_append(mem_dir(), rec(R"({"session": "s1", "covered_bytes": 10, "path": "./t é"})")));
  // The spacing after colons and commas, the unescaped é and the single closing line end are all
  // part of the stored format.
  EXPECT_EQ(read_file(ledger()),
            "{\"session\": \"s1\", \"covered_bytes\": 10, \"path\": \"./t é\"}\n");
  // A record that is not an object is a caller's mistake and throws, unlike a failed write, which
  // returns false.
  EXPECT_THROW(_ledger_append(mem_dir(), Json::array()), TypeError);
}

TEST_F(LedgerTest, AnAppendAfterATornLineStartsAFreshLine) {
  // The file ends inside a record with no line end. Appending straight after it would join both
  // records into one unreadable line, and session b would be lost with the torn one.
  write_file(ledger(), "{\"session\": \"a\", \"covered_bytes\": 1}\n{\"session\": \"a\", \"cov");
  ASSERT_TRUE(_ledger_append(mem_dir(), rec(R"({"session": "b", "covered_bytes": 2})")));
  EXPECT_EQ(_read_sessions_ledger(mem_dir()),
            rec(R"({"a": {"session": "a", "covered_bytes": 1},
                    "b": {"session": "b", "covered_bytes": 2}})"));
}

TEST_F(LedgerTest, AFailedAppendReportsFalse) {
  // A regular file stands where a parent folder is needed, so the folder cannot be made, whatever
  // rights the test runs with.
  write_file(dir_.path("blocker"), "a file where the folder should be");
  EXPECT_FALSE(_ledger_append(dir_.path("blocker/memory"), rec(R"({"session": "a"})")));
}

TEST_F(LedgerTest, ConcurrentAppendsFromThreadsAreAllKept) {
  constexpr int kThreads = 8;
  constexpr int kEach = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        Json r = Json::object();
        // Thread and loop numbers make each id unique, so the 800 appends have to give 800
        // separate states.
        r["session"] = "t" + std::to_string(t) + "-" + std::to_string(i);
        r["covered_bytes"] = i;
        _ledger_append(mem_dir(), r);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(_read_sessions_ledger(mem_dir()).size(), static_cast<size_t>(kThreads * kEach));
  // The state count would hide a record written twice, because its session is folded into one
  // state. Counting line ends reveals it.
  EXPECT_EQ(line_ends(read_file(ledger())).size(), static_cast<size_t>(kThreads * kEach));
}

// Writers in several processes, one of them killed while it appends: every line that a finished
// writer appended is there exactly once, and the ledger still reads.
TEST_F(LedgerTest, AppendsFromProcessesSurviveAWriterKilledMidway) {
  constexpr int kWriters = 3;
  constexpr int kEach = 200;
  const std::string dir = mem_dir();
  const auto writer = [dir](const std::string& tag, int count) {
    // The inner lambda is returned and runs after this call has ended, so it holds copies of its
    // values rather than references.
    return [dir, tag, count] {
      const std::string pad(300, 'p');
      // A negative count makes the loop endless, so that writer stops only when it is killed or an
      // append fails.
      for (int i = 0; count < 0 || i < count; ++i) {
        Json r = Json::object();
        r["session"] = tag + "-" + std::to_string(i);
        r["pad"] = pad;
        // A failed append ends the process with code 1, which the exit code check below turns into
        // a test failure.
        if (!_ledger_append(dir, r)) return 1;
      }
      return 0;
    };
  };
  // Started before the other writers and killed after they have finished, so it competes with them
  // for the ledger meanwhile.
  ChildProcess doomed(writer("doomed", -1));
  std::vector<ChildProcess> writers;
  for (int w = 0; w < kWriters; ++w) writers.emplace_back(writer("w" + std::to_string(w), kEach));
  for (auto& w : writers) EXPECT_EQ(w.exit_code(), 0);
  doomed.kill(SIGKILL);
  // The killed process has to be gone before the ledger is read, or the file could still change
  // between the checks.
  doomed.wait();

  // The kill may have come in the middle of an append. A later writer must still get its turn, and
  // its record must not be joined to a torn line.
  ASSERT_TRUE(_ledger_append(dir, rec(R"({"session": "after"})")));
  const Json states = _read_sessions_ledger(dir);
  // A multiset keeps repeats, so a record written twice gives a count of 2; the states above would
  // show it once.
  std::multiset<std::string> seen;
  // The lines are views into this string, so it needs a name and has to live until the loop ends.
  const std::string bytes = read_file(ledger());
  for (const std::string_view line : files::split_lines_lf(bytes)) {
    // A torn line fails to parse and is passed over. Ids of the killed writer are collected too
    // but not checked, since how many it wrote differs from run to run.
    if (const auto r = json::parse(line); r && r->is_object()) seen.insert((*r)["session"].get<std::string>());
  }
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kEach; ++i) {
      const std::string sid = "w" + std::to_string(w) + "-" + std::to_string(i);
      EXPECT_EQ(seen.count(sid), 1u) << sid;
      EXPECT_TRUE(states.contains(sid)) << sid;
    }
  }
  EXPECT_TRUE(states.contains("after"));
}

TEST_F(LedgerTest, TruncationEmptiesTheLedger) {
  EXPECT_TRUE(_truncate_sessions_ledger(mem_dir()));  // missing: nothing to do
  ASSERT_TRUE(_ledger_append(mem_dir(), rec(R"({"session": "a"})")));
  EXPECT_TRUE(_truncate_sessions_ledger(mem_dir()));
  EXPECT_EQ(read_file(ledger()), "");
  // An emptied ledger reads the same as a missing one.
  EXPECT_EQ(_read_sessions_ledger(mem_dir()), Json::object());
}

// ---------------------------------------------------------------------------------------------
// Reading keys

TEST(LedgerKeys, IntegersTimesAndSessionIds) {
  const Json r = rec(R"({"n": 12, "f": 12.7, "t": "34", "bad": "x", "z": 0, "null": null,
                         "empty": "", "yes": true})");
  // A fraction is cut off, so 12.7 gives 12, and digits in text are read as a number. Null, empty
  // text and a missing key count as 0. Text is stricter than a number: "1.5" is refused below
  // although 12.7 is accepted.
  const std::vector<std::pair<std::string, int64_t>> ints = {
      {"n", 12}, {"f", 12}, {"t", 34}, {"z", 0},
      {"null", 0}, {"empty", 0}, {"yes", 1}, {"missing", 0}};
  for (const auto& [key, want] : ints) EXPECT_EQ(_ledger_int(r, key), want) << key;
  // A value that holds no number fails the caller rather than counting as nothing covered.
  for (const char* bad : {R"({"k": "x"})", R"({"k": [1]})", R"({"k": {"a": 1}})", R"({"k": "1.5"})"})
    EXPECT_THROW(_ledger_int(rec(bad), "k"), ValueError) << bad;
  // Offsets too large for the ledger are clamped instead of refused, to the same distance on
  // either side of zero. That includes digits in text that do not fit 64 bits, as in "long".
  const Json far = rec(R"({"hi": 9223372036854775807, "lo": -9223372036854775808,
                           "huge": 1e300, "long": "99999999999999999999"})");
  EXPECT_EQ(_ledger_int(far, "hi"), kLedgerIntBound);
  EXPECT_EQ(_ledger_int(far, "lo"), -kLedgerIntBound);
  EXPECT_EQ(_ledger_int(far, "huge"), kLedgerIntBound);
  EXPECT_EQ(_ledger_int(far, "long"), kLedgerIntBound);

  EXPECT_EQ(_live_time(rec(R"({"live_at": "L", "at": "A"})")), "L");
  EXPECT_EQ(_live_time(rec(R"({"live_at": "", "at": "A"})")), "A");
  EXPECT_EQ(_live_time(rec(R"({"live_at": null, "at": "A"})")), "A");
  // Null and empty text fall back to "at", but a number does not: it counts as present, and since
  // it is not text the result is empty.
  EXPECT_EQ(_live_time(rec(R"({"live_at": 5, "at": "A"})")), "");
  EXPECT_EQ(_live_time(Json::object()), "");

  // The id is the last path component up to its last dot, so "a.b.jsonl" gives "a.b". A leading
  // dot gets no special treatment: ".hidden" gives an empty id, where std::filesystem's stem()
  // would keep the name.
  const std::vector<std::pair<std::string, std::string>> ids = {
      {"/p/.claude/projects/x/0f1e-22.jsonl", "0f1e-22"},
      {"/p/a.b.jsonl", "a.b"},
      {"/p/noext", "noext"},
      {"/p/.hidden", ""},
      {"/p/.jsonl", ""},
      {"/p/..x.y", "..x"},
      {"rollout.jsonl", "rollout"},
  };
  for (const auto& [path, want] : ids) EXPECT_EQ(_live_session_id(path), want) << path;
}

// ---------------------------------------------------------------------------------------------
// Live records

struct LiveCase {
  std::string name;
  // The session's previous state as JSON; "{}" stands for a session with no record yet.
  std::string state;
  int64_t size;
  // Length of the newest turn, counted back from the end of the file: a new window starts at size
  // - turn_bytes, or at 0 if that would be negative.
  int64_t turn_bytes;
  bool recent;
  int64_t covered;
  int64_t live_from;
};

// A recent window keeps its start and grows to the new size. A stale one is replaced by a window
// for the newest turn if the file has grown past its end; otherwise its start stays. When a stale
// window is replaced, its bytes pass into covered_bytes only if coverage had already reached its
// start, because otherwise a gap would be counted as covered.
TEST(LiveRecord, WindowsOpenStretchAndCloseByTheRules) {
  // First turn: 5000 - 1200 = 3800. Recent: the start stays at 3800, not 6000 - 300. Stale and
  // grown: the new start is 7000 - 500 = 6500; coverage of 4000 has passed 3800 and moves up to
  // the old end, 5000, while coverage of 100 stays at 100. Without live_from, the 999 of a live
  // record is dropped to 0. A backfill's 2000 is kept, and a recent boundary that it carries,
  // 1000, stays the window's start.
  const std::vector<LiveCase> cases = {
      {"first turn", "{}", 5000, 1200, false, 0, 3800},
      {"first turn longer than the file", "{}", 500, 1200, false, 0, 0},
      {"recent window stretches",
       R"({"covered_bytes": 100, "live_from": 3800, "live_end": 5000, "src": "live"})", 6000, 300,
       true, 100, 3800},
      {"stale, grown, covered had reached the window",
       R"({"covered_bytes": 4000, "live_from": 3800, "live_end": 5000, "src": "live"})", 7000, 500,
       false, 5000, 6500},
      {"stale, grown, covered short of the window",
       R"({"covered_bytes": 100, "live_from": 3800, "live_end": 5000, "src": "live"})", 7000, 500,
       false, 100, 6500},
      {"stale, not grown past the window",
       R"({"covered_bytes": 100, "live_from": 3800, "live_end": 5000, "src": "live"})", 5000, 500,
       false, 100, 3800},
      {"live without live_from counts nothing",
       R"({"covered_bytes": 999, "src": "live"})", 3000, 200, true, 0, 2800},
      {"after a backfill checkpoint",
       R"({"covered_bytes": 2000, "total_bytes": 2500, "src": "backfill"})", 3000, 200, true, 2000,
       2800},
      {"checkpoint that carried a recent boundary",
       R"({"covered_bytes": 1000, "live_from": 1000, "src": "backfill", "at": "t"})", 3000, 200,
       true, 1000, 1000},
  };
  for (const LiveCase& c : cases) {
    const Json got = _live_record(rec(c.state), "sid", "/t/sid.jsonl", c.size, c.turn_bytes,
                                  c.recent, "2025-06-01T12:00:00+00:00");
    // The dumps are compared, so the keys have to be set here in the order in which the record is
    // rendered.
    Json want = Json::object();
    want["session"] = "sid";
    want["path"] = "/t/sid.jsonl";
    want["covered_bytes"] = c.covered;
    want["live_from"] = c.live_from;
    want["live_end"] = c.size;
    want["live_at"] = "2025-06-01T12:00:00+00:00";
    want["total_bytes"] = c.size;
    want["at"] = "2025-06-01T12:00:00+00:00";
    want["src"] = "live";
    EXPECT_EQ(got.dump(), want.dump()) << c.name;
  }
  // A stored offset that holds no number fails the capture instead of opening a window.
  for (const char* bad : {R"({"src": "live", "live_from": "x"})",
                          R"({"src": "live", "live_from": 1, "live_end": [2]})",
                          R"({"src": "live", "live_from": 1, "covered_bytes": "lots"})"}) {
    EXPECT_THROW(_live_record(rec(bad), "sid", "/t/sid.jsonl", 10, 1, false, "t"), ValueError) << bad;
    // The report reads the same offsets and has to refuse the same broken states, so a bad record
    // is not shown as some plausible coverage.
    EXPECT_THROW(_reported_state(rec(bad), 10, true, true), ValueError) << bad;
  }
}

// ---------------------------------------------------------------------------------------------
// Session report

struct ReportCase {
  std::string name;
  std::string state;
  // nullopt means that the transcript no longer exists; the stored total_bytes then takes the
  // place of its size.
  std::optional<int64_t> file_size;
  // Both this and recent have to be true for a window to count up to the end of the file.
  bool live_on;
  bool recent;
  std::string shown;
};

// Coverage that reaches live_from extends through the window: to the file's current size while the
// window is fresh, otherwise to live_end. The result is limited to the file size. Only the
// reported copy gains this; the ledger is not written here.
TEST(ReportedState, LiveWindowsCountAsCoveredWhileFresh) {
  const std::string window =
      R"({"session": "s", "covered_bytes": 1000, "live_from": 1000, "live_end": 5000, "total_bytes": 5500, "src": "live"})";
  // The shared window has covered_bytes equal to live_from, 1000, so the two join up. For a file
  // of 6000 a fresh window shows 6000, while a stale one, or capture turned off, shows 5000. With
  // the file gone, the stored total of 5500 is the limit, and a file shrunk to 800 limits both
  // numbers to 800. A backfill state comes back unchanged even though the file has grown to 1200.
  const std::vector<ReportCase> cases = {
      {"recent window", window, 6000, true, true,
       R"({"session": "s", "covered_bytes": 6000, "live_from": 1000, "live_end": 5000, "total_bytes": 6000, "src": "live"})"},
      {"stale window", window, 6000, true, false,
       R"({"session": "s", "covered_bytes": 5000, "live_from": 1000, "live_end": 5000, "total_bytes": 6000, "src": "live"})"},
      {"live capture off", window, 6000, false, true,
       R"({"session": "s", "covered_bytes": 5000, "live_from": 1000, "live_end": 5000, "total_bytes": 6000, "src": "live"})"},
      {"file gone", window, std::nullopt, true, true,
       R"({"session": "s", "covered_bytes": 5500, "live_from": 1000, "live_end": 5000, "total_bytes": 5500, "src": "live"})"},
      {"file shrank below the window", window, 800, true, false,
       R"({"session": "s", "covered_bytes": 800, "live_from": 1000, "live_end": 5000, "total_bytes": 800, "src": "live"})"},
      {"live without live_from", R"({"session": "s", "covered_bytes": 700, "src": "live"})", 900,
       true, true, R"({"session": "s", "covered_bytes": 0, "src": "live"})"},
      {"backfill", R"({"session": "s", "covered_bytes": 700, "total_bytes": 900, "src": "backfill"})",
       1200, true, true,
       R"({"session": "s", "covered_bytes": 700, "total_bytes": 900, "src": "backfill"})"},
      // Offsets a ledger from elsewhere may hold: the sum once overflowed to a negative count.
      {"covered at the integer limit",
       R"({"session": "s", "covered_bytes": 9223372036854775807, "live_from": 0, "live_end": 0, "src": "live"})",
       100, true, false,
       R"({"session": "s", "covered_bytes": 100, "live_from": 0, "live_end": 0, "src": "live", "total_bytes": 100})"},
      {"window from the lowest integer",
       R"({"session": "s", "covered_bytes": 0, "live_from": -9223372036854775808, "live_end": 9223372036854775807, "src": "live"})",
       100, true, false,
       R"({"session": "s", "covered_bytes": 100, "live_from": -9223372036854775808, "live_end": 9223372036854775807, "src": "live", "total_bytes": 100})"},
  };
  for (const ReportCase& c : cases) {
    // Parsing and dumping the expected text removes differences in spacing but keeps key order:
    // total_bytes is updated in place where the state has it and added at the end where it does
    // not.
    EXPECT_EQ(_reported_state(rec(c.state), c.file_size, c.live_on, c.recent).dump(),
              rec(c.shown).dump())
        << c.name;
  }
}

}  // namespace
}  // namespace talvoreen::history_import::testing
