// Edit replay over hand-made journal events.
#include "provenance/edit_rewind.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace talvoreen::edit_rewind {
namespace {

// Checks how journal events for one file are selected and ordered, replayed into the file's text,
// and summed up as a history. The helpers build events as shared JSON records, and each test makes
// its own list, so no state passes between tests. Times are compared as text, which is why short
// values such as "1" and "2" serve as well as full dates.
event_journal::EventPtr ev(Json rec) { return std::make_shared<const Json>(std::move(rec)); }

// An empty `old_text` or `new_text` leaves its member out, so `edit("2", "", "")` has neither.
// `create` differs: it writes `new` even when the content is empty.
event_journal::EventPtr edit(const std::string& at, const std::string& old_text,
                             const std::string& new_text, const std::string& path = "./a.py") {
  Json rec = {{"ev", "file_edit"}, {"at", at}, {"path", path}};
  if (!old_text.empty()) rec["old"] = old_text;
  if (!new_text.empty()) rec["new"] = new_text;
  return ev(std::move(rec));
}

event_journal::EventPtr create(const std::string& at, const std::string& content,
                               const std::string& path = "./a.py") {
  return ev({{"ev", "file_create"}, {"at", at}, {"path", path}, {"new", content}});
}

TEST(FileEdits, KeepsTheFilesEditsInTimeOrderUpToABound) {
  const EventList events = {
      edit("2025-03-01T10:00:01", "", "late"),
      edit("2025-03-01T09:00:00", "", "first-tie"),
      ev({{"ev", "file_view"}, {"at", "2025-03-01T08:00:00"}, {"path", "./a.py"}}),
      edit("2025-03-01T09:00:00", "", "second-tie"),
      edit("2025-03-01T10:00:00", "", "at-bound"),
      edit("2025-03-01T07:00:00", "", "other", "./b.py"),
      edit("2025-03-01T07:00:00", "", "case", "./A.py"),
      ev({{"ev", "file_edit"}, {"path", "./a.py"}, {"new", "no-time"}}),
  };
  // `new` is read from a const record, where a missing member is not created, so events expected
  // to pass the filter must have one.
  auto news = [](const EventList& edits) {
    std::vector<std::string> out;
    for (const auto& e : edits) out.push_back((*e)["new"].get<std::string>());
    return out;
  };
  using V = std::vector<std::string>;
  // The event without a time sorts first, and the two at 09:00:00 keep their list order. The view
  // event and the paths ./b.py and ./A.py are left out.
  EXPECT_EQ(news(file_edits(events, "./a.py")),
            V({"no-time", "first-tie", "second-tie", "at-bound", "late"}));
  // The bound is inclusive: 10:00:00 stays and 10:00:01 goes.
  EXPECT_EQ(news(file_edits(events, "./a.py", "2025-03-01T10:00:00")),
            V({"no-time", "first-tie", "second-tie", "at-bound"}));
  EXPECT_EQ(news(file_edits(events, "./a.py", "")), news(file_edits(events, "./a.py")));
  EXPECT_EQ(news(file_edits(events, "./a.py", "2025-03-01")), V({"no-time"}))
      << "a bare date sorts before every time of that day";
  EXPECT_EQ(file_edits(events, "./a.py")[1], events[1]) << "the given records, not copies";
  EXPECT_TRUE(file_edits(events, "a.py").empty()) << "no normalisation of the path";
}

TEST(Replay, FollowsTheRecordedEdits) {
  const struct {
    const char* name;
    EventList events;
    // No value means the text could not be rebuilt; an empty string is a known, empty file. In the
    // "old text not found" row the later edit would set "ok", yet the result is still no value:
    // one failed edit spoils the replay.
    std::optional<std::string> want;
  } cases[] = {
      {"create then edit", {create("1", "a\nb"), edit("2", "b", "c")}, "a\nc"},
      {"out of order", {edit("2", "b", "c"), create("1", "a\nb")}, "a\nc"},
      {"first of two occurrences", {create("1", "x x"), edit("2", "x", "y")}, "y x"},
      {"old text not found",
       {create("1", "a"), edit("2", "zz", "y"), edit("3", "", "ok")},
       std::nullopt},
      {"history without a creation", {edit("1", "x = 1", "x = 2")}, "x = 2"},
      {"a creation discards the past",
       {create("1", "a"), edit("2", "a", "b"), create("3", "new")},
       "new"},
      {"empty old sets the text", {create("1", "a"), edit("2", "", "whole")}, "whole"},
      {"creation of an empty file", {create("1", "a"), create("2", "")}, ""},
      {"edit without strings empties the text", {create("1", "a"), edit("2", "", "")}, ""},
      {"no edits", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reconstruct_file_state(c.events, "./a.py"), c.want) << c.name;
  }
}

TEST(Replay, TimeBoundAndEditCap) {
  const EventList events = {create("2025-01-01T00:00:00", "v1"),
                            edit("2025-01-02T00:00:00", "v1", "v2")};
  // Noon lies between the creation and the edit, so the replay stops at "v1". The earlier bound
  // below leaves no event at all.
  EXPECT_EQ(reconstruct_file_state(events, "./a.py", "2025-01-01T12:00:00"), "v1");
  EXPECT_EQ(reconstruct_file_state(events, "./a.py", "2024-12-31T00:00:00"), std::nullopt);

  EventList many = {create("0000", "n")};
  // The creation and 499 edits make 500 events. Replacing "n" with "n" keeps the text the same, so
  // the count alone decides the outcome.
  for (int i = 1; i < 500; ++i) many.push_back(edit(std::to_string(1000 + i), "n", "n"));
  EXPECT_EQ(reconstruct_file_state(many, "./a.py"), "n") << "500 edits are replayed";
  many.push_back(edit("9999", "n", "n"));
  EXPECT_EQ(reconstruct_file_state(many, "./a.py"), std::nullopt) << "501 are not";
  // Raising the cap to 501 accepts the list that was refused just above.
  EXPECT_EQ(reconstruct_file_state(many, "./a.py", std::nullopt, 501), "n");
}

TEST(History, CountsCharactersOfTheExcerpts) {
  const EventList events = {
      ev({{"ev", "file_edit"},
          {"at", "2"},
          {"path", "./a.py"},
          {"old", "abc"},
          {"new", "abcd"},
          {"symbol", "run"}}),
      ev({{"ev", "file_edit"}, {"path", "./a.py"}}),
      ev({{"ev", "file_create"}, {"at", "3"}, {"path", "./a.py"}, {"new", "éé"}}),
  };
  // The event without a time comes first, with null members and zero counts. The two accented
  // letters take four bytes in UTF-8 but count as 2 characters.
  const std::vector<Json> want = {
      {{"at", nullptr}, {"symbol", nullptr}, {"added", 0}, {"removed", 0}},
      {{"at", "2"}, {"symbol", "run"}, {"added", 4}, {"removed", 3}},
      {{"at", "3"}, {"symbol", nullptr}, {"added", 2}, {"removed", 0}},
  };
  const std::vector<Json> got = file_history(events, "./a.py");
  // Stops here on a size mismatch, since the loop indexes `want` by the size of `got`.
  ASSERT_EQ(got.size(), want.size());
  // Comparing dumped text also separates 4 from 4.0, which are equal as JSON numbers.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].dump(), want[i].dump()) << i;
}

}  // namespace
}  // namespace talvoreen::edit_rewind
