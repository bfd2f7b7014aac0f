#include "store/embedding_shelf.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cfloat>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "store/packed_rows.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/file_size_cap.hpp"
#include "support/temp_dir.hpp"

namespace talvoreen::embedding_shelf {
namespace {

namespace fs = std::filesystem;

using talvoreen::testing::append_file;
using talvoreen::testing::eventually;
using talvoreen::testing::FileSizeCap;
using talvoreen::testing::read_file;
using talvoreen::testing::write_file;

// Little-endian float32 bytes, written out by hand rather than through the code under test.
std::string le(std::initializer_list<float> values) {
  std::string out;
  for (const float f : values) {
    const auto b = std::bit_cast<uint32_t>(f);
    for (int s = 0; s < 32; s += 8) out.push_back(static_cast<char>((b >> s) & 0xff));
  }
  return out;
}

std::vector<uint32_t> bits(const Vector& v) {
  std::vector<uint32_t> out;
  for (const float f : v) out.push_back(std::bit_cast<uint32_t>(f));
  return out;
}

std::vector<std::pair<std::string, Vector>> items(const VectorMap& map) {
  std::vector<std::pair<std::string, Vector>> out;
  for (const auto& [id, vec] : map) out.emplace_back(id, vec.values());
  return out;
}

std::vector<std::string> ids_of(const VectorMap& map) {
  std::vector<std::string> out;
  for (const auto& [id, vec] : map) out.push_back(id);
  return out;
}

// Record i of the hand-made fixtures, dimension 2.
Vector rec(int i) { return {static_cast<float>(i) + 0.5f, -static_cast<float>(i)}; }
std::string rec_bytes(int i) {
  const Vector v = rec(i);
  return le({v[0], v[1]});
}
std::string records(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += rec_bytes(i);
  return out;
}
std::vector<double> dvec(const Vector& v) { return {v.begin(), v.end()}; }

class ShelfTest : public ::testing::Test {
 protected:
  std::string vec_path() const { return dir + "/embeddings.f32"; }
  std::string ids_path() const { return dir + "/embeddings.ids"; }
  std::string meta_path() const { return dir + "/embeddings.meta.json"; }
  std::string legacy_path() const { return dir + "/embeddings.jsonl"; }

  // A store written by hand: meta of dimension 2, `n` records, the given ids text.
  void write_store(int n, std::string_view ids_text, std::string_view extra_vec_bytes = "") {
    write_file(meta_path(), "{\"dim\": 2, \"dtype\": \"float32\"}");
    write_file(vec_path(), records(n) + std::string(extra_vec_bytes));
    write_file(ids_path(), ids_text);
  }

  // A new empty folder, removed when the test ends; each case of a table gets its own.
  std::string make_temp_dir() { return dirs_.emplace_back("shelf").path(); }

  std::vector<talvoreen::testing::ScopedTempDir> dirs_;
  std::string dir = make_temp_dir();
};

// ---- format --------------------------------------------------------------------------------

TEST_F(ShelfTest, FirstAppendCreatesDirectoryAndWritesExactBytes) {
  const std::string nested = dir + "/a/b";
  _append_embed_vectors(nested, {{"aaaaaaaaaaaa", {1.0, -2.0, 0.5}}, {"bbbbbbbbbbbb", {0.1, 0.0, -0.0}}});

  EXPECT_EQ(read_file(nested + "/embeddings.meta.json"), R"({"dim": 3, "dtype": "float32"})");
  // 1.0, -2.0, 0.5, then 0.1 rounded to the nearest float32, 0.0 and -0.0.
  const std::string expected_vec("\x00\x00\x80\x3f\x00\x00\x00\xc0\x00\x00\x00\x3f"
                                 "\xcd\xcc\xcc\x3d\x00\x00\x00\x00\x00\x00\x00\x80",
                                 24);
  EXPECT_EQ(read_file(nested + "/embeddings.f32"), expected_vec);
  EXPECT_EQ(read_file(nested + "/embeddings.ids"), "aaaaaaaaaaaa\nbbbbbbbbbbbb\n");
}

TEST_F(ShelfTest, AppendingNothingCreatesNothing) {
  const std::string nested = dir + "/never";
  _append_embed_vectors(nested, {});
  EXPECT_FALSE(fs::exists(nested));
}

TEST_F(ShelfTest, LoadKeepsEveryFloatBitForBit) {
  const float nan_payload = std::bit_cast<float>(uint32_t{0x7fc00001});
  const float denormal = std::numeric_limits<float>::denorm_min();
  write_file(meta_path(), R"({"dim": 4, "dtype": "float32"})");
  write_file(vec_path(), le({nan_payload, -0.0f, denormal, FLT_MAX}));
  write_file(ids_path(), "x\n");
  const SharedMap map = _load_embed_cache(dir);
  ASSERT_EQ(map->size(), 1u);
  EXPECT_EQ(bits(*map->find("x")), bits({nan_payload, -0.0f, denormal, FLT_MAX}));
}

TEST_F(ShelfTest, AppendRoundsToNearestFloat32AndRejectsValuesBeyondIt) {
  const double just_above_max = 3.4028235e38;  // rounds down to FLT_MAX
  _append_embed_vectors(dir, {{"a", {just_above_max, std::numeric_limits<double>::infinity(), 1e-50}}});
  EXPECT_EQ(read_file(vec_path()), le({FLT_MAX, std::numeric_limits<float>::infinity(), 0.0f}));

  const std::string before = read_file(vec_path());
  const double halfway_to_overflow = 3.4028235677973366e38;  // rounds to infinity
  EXPECT_THROW(_append_embed_vectors(dir, {{"b", {1.0, halfway_to_overflow, 0.0}}}), ValueError);
  EXPECT_THROW(_append_embed_vectors(dir, {{"b", {1.0, -1e39, 0.0}}}), ValueError);
  EXPECT_EQ(read_file(vec_path()), before);
  EXPECT_EQ(read_file(ids_path()), "a\n");
}

// ---- pairing on load -------------------------------------------------------------------------

struct PairingCase {
  const char* name;
  int records;
  std::string extra_vec_bytes;
  std::string ids_text;
  std::vector<std::pair<std::string, int>> expected;  // id and the record it holds, in map order
};

TEST_F(ShelfTest, LoadPairsWholeRecordsWithWholeIdLines) {
  const std::vector<PairingCase> cases = {
      {"blank line takes no position", 2, "", "a\n\nb\n", {{"a", 0}, {"b", 1}}},
      {"torn vector tail", 2, std::string("\x01\x02\x03\x04", 4), "a\nb\nc\n", {{"a", 0}, {"b", 1}}},
      {"records without ids", 3, "", "a\nb\n", {{"a", 0}, {"b", 1}}},
      {"repeated id keeps first place, last record", 3, "", "a\nb\na\n", {{"a", 2}, {"b", 1}}},
      {"CR LF, lone CR and padding", 3, "", "  a \r\nb\rc\n", {{"a", 0}, {"b", 1}, {"c", 2}}},
      {"torn last id line", 2, "", "a\nb", {{"a", 0}}},
      {"empty files", 0, "", "", {}},
  };
  for (const PairingCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string d = make_temp_dir();
    dir = d;
    write_store(c.records, c.ids_text, c.extra_vec_bytes);
    const SharedMap map = _load_embed_cache(d);
    std::vector<std::pair<std::string, Vector>> expected;
    for (const auto& [id, r] : c.expected) expected.emplace_back(id, rec(r));
    EXPECT_EQ(items(*map), expected);
  }
}

TEST_F(ShelfTest, IdsThatAreNotUtf8FailTheLoad) {
  write_store(1, "\xff\xfe\n");
  EXPECT_THROW(_load_embed_cache(dir), DecodeError);
}

// ---- dimension -------------------------------------------------------------------------------

TEST_F(ShelfTest, DimensionIsReadLeniently) {
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {R"({"dim": 384, "dtype": "float32"})", 384},
      {R"({"dim": "384"})", 384},
      {R"({"dim": " 384 "})", 384},
      {R"({"dim": 384.9})", 384},
      {R"({"dim": true})", 1},
      {R"({"dim": "abc"})", 0},
      {R"({"dim": "384.9"})", 0},
      {R"({"dtype": "float32"})", 0},
      {R"({"dim": 4)", 0},
      {"", 0},
      {"{\"dim\": \"\xff\"}", 0},
  };
  for (const auto& [meta, dim] : cases) {
    SCOPED_TRACE(meta);
    write_file(meta_path(), meta);
    EXPECT_EQ(_embed_dim(dir), dim);
  }
  fs::remove(meta_path());
  EXPECT_EQ(_embed_dim(dir), 0);
}

TEST_F(ShelfTest, MalformedMetaFailsTheCaller) {
  for (const char* meta : {"[1]", "\"dim\"", "4", R"({"dim": null})", R"({"dim": [4]})", R"({"dim": {}})"}) {
    SCOPED_TRACE(meta);
    write_file(meta_path(), meta);
    EXPECT_THROW(_embed_dim(dir), TypeError);
  }
  write_file(vec_path(), records(1));
  write_file(ids_path(), "a\n");
  EXPECT_THROW(_load_embed_cache(dir), TypeError);
}

TEST_F(ShelfTest, NoUsableDimensionReadsEmptyAndIsNotRemembered) {
  for (const char* meta : {"", R"({"dim": 0})", R"({"dim": -5})", R"({"dim": "x"})"}) {
    SCOPED_TRACE(meta);
    const std::string d = make_temp_dir();
    write_file(d + "/embeddings.f32", records(2));
    write_file(d + "/embeddings.ids", "a\nb\n");
    if (*meta) write_file(d + "/embeddings.meta.json", meta);
    EXPECT_TRUE(_load_embed_cache(d)->empty());
    EXPECT_FALSE(_embed_memo_lookup(d));
  }
}

// A dimension from the meta file is only as good as the records it finds: one longer than the
// vector file reads as no record (and costs no memory), one as long as the file as one record.
TEST_F(ShelfTest, ADimensionBeyondTheVectorFileReadsNoRecord) {
  for (const char* meta : {R"({"dim": 3})", R"({"dim": 1000000000000})", R"({"dim": 4611686018427387904})"}) {
    SCOPED_TRACE(meta);
    const std::string d = make_temp_dir();
    write_file(d + "/embeddings.f32", records(1));  // two floats
    write_file(d + "/embeddings.ids", "a\nb\n");
    write_file(d + "/embeddings.meta.json", meta);
    EXPECT_TRUE(_load_embed_cache(d)->empty());
  }
  const std::string d = make_temp_dir();
  write_file(d + "/embeddings.f32", records(3));
  write_file(d + "/embeddings.ids", "a\n");
  write_file(d + "/embeddings.meta.json", R"({"dim": 6})");
  const SharedMap one = _load_embed_cache(d);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->find("a")->size(), 6u);
}

// ---- memo ------------------------------------------------------------------------------------

TEST_F(ShelfTest, UnchangedFilesGiveTheSameMapObject) {
  write_store(0, "");
  const SharedMap first = _load_embed_cache(dir);
  EXPECT_TRUE(first->empty());
  EXPECT_EQ(_load_embed_cache(dir), first);
}

TEST_F(ShelfTest, MetaChangeAloneIsAMemoHitButAByteOnTheVectorsIsNot) {
  write_store(2, "a\nb\n");
  const SharedMap first = _load_embed_cache(dir);
  write_file(meta_path(), R"({"dim": 1, "dtype": "float32"})");
  EXPECT_EQ(_load_embed_cache(dir), first);

  write_file(meta_path(), R"({"dim": 2, "dtype": "float32"})");
  append_file(vec_path(), "\x07");
  const SharedMap second = _load_embed_cache(dir);
  EXPECT_NE(second, first);
  EXPECT_EQ(items(*second), items(*first));
}

TEST_F(ShelfTest, MissingIdsFileReadsEmptyAndIsNotRemembered) {
  write_file(meta_path(), R"({"dim": 2, "dtype": "float32"})");
  write_file(vec_path(), records(2));
  EXPECT_TRUE(_load_embed_cache(dir)->empty());
  EXPECT_FALSE(_embed_ident(dir));
  EXPECT_FALSE(_embed_memo_lookup(dir));
}

TEST_F(ShelfTest, MemoKeepsTheNineLatestDirectories) {
  std::vector<std::string> dirs;
  for (int i = 0; i < 10; ++i) {
    dirs.push_back(make_temp_dir());
    _append_embed_vectors(dirs.back(), {{"a", {1.0}}});
    _load_embed_cache(dirs.back());
  }
  EXPECT_EQ(_embed_memo_dirs(), std::vector<std::string>(dirs.begin() + 1, dirs.end()));
}

TEST_F(ShelfTest, FullMemoEvictsTheEarliestEvenWhenReloadingAStaleEntry) {
  std::vector<std::string> dirs;
  for (int i = 0; i < 9; ++i) {
    dirs.push_back(make_temp_dir());
    _append_embed_vectors(dirs.back(), {{"a", {1.0}}});
    _load_embed_cache(dirs.back());
  }
  append_file(dirs[4] + "/embeddings.f32", le({2.0f}));
  append_file(dirs[4] + "/embeddings.ids", "b\n");
  EXPECT_EQ(_load_embed_cache(dirs[4])->size(), 2u);
  EXPECT_EQ(_embed_memo_dirs(), std::vector<std::string>(dirs.begin() + 1, dirs.end()));
}

TEST_F(ShelfTest, AppendExtendsTheMemoWithANewSnapshot) {
  _append_embed_vectors(dir, {{"a", {1.0, 2.0}}});
  const SharedMap before = _load_embed_cache(dir);
  _append_embed_vectors(dir, {{"b", {3.0, 4.0}}, {"a", {5.0, 6.0}}});

  // Holders of the earlier snapshot keep their view.
  EXPECT_EQ(items(*before), (std::vector<std::pair<std::string, Vector>>{{"a", {1, 2}}}));
  const std::optional<MemoEntry> entry = _embed_memo_lookup(dir);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->key, _embed_ident(dir));
  const SharedMap after = _load_embed_cache(dir);
  EXPECT_EQ(after, entry->map);  // served from the memo, no file read
  EXPECT_EQ(items(*after), (std::vector<std::pair<std::string, Vector>>{{"a", {5, 6}}, {"b", {3, 4}}}));
}

TEST_F(ShelfTest, AppendNeverCreatesAMemoEntry) {
  _append_embed_vectors(dir, {{"a", {1.0}}});
  _append_embed_vectors(dir, {{"b", {2.0}}});
  EXPECT_FALSE(_embed_memo_lookup(dir));
}

TEST_F(ShelfTest, AppendDoesNotStampAStaleMemoEntryAsCurrent) {
  _append_embed_vectors(dir, {{"a", {1.0}}});
  _load_embed_cache(dir);
  // Another writer adds a pair behind the memo's back.
  append_file(vec_path(), le({7.0f}));
  append_file(ids_path(), "other\n");
  _append_embed_vectors(dir, {{"b", {2.0}}});
  EXPECT_EQ(items(*_load_embed_cache(dir)),
            (std::vector<std::pair<std::string, Vector>>{{"a", {1}}, {"other", {7}}, {"b", {2}}}));
}

// ---- appends ---------------------------------------------------------------------------------

TEST_F(ShelfTest, AppendingAStoredIdAddsARecordAndTheNewVectorKeepsItsPlace) {
  _append_embed_vectors(dir, {{"a", {1.0}}, {"b", {2.0}}});
  _append_embed_vectors(dir, {{"a", {3.0}}});
  EXPECT_EQ(read_file(vec_path()), le({1.0f, 2.0f, 3.0f}));
  EXPECT_EQ(read_file(ids_path()), "a\nb\na\n");
  EXPECT_EQ(items(*_load_embed_cache(dir)), (std::vector<std::pair<std::string, Vector>>{{"a", {3}}, {"b", {2}}}));
}

// Writers that computed the same missing vectors at once: asked to store each id once, an append
// leaves out what the store holds already (with vectors of this length) and repeats in the call.
TEST_F(ShelfTest, AnAppendOfMissingVectorsStoresEachIdOnce) {
  _append_embed_vectors(dir, {{"a", {1.0}}, {"b", {2.0}}});
  _append_embed_vectors(dir, {{"a", {3.0}}, {"c", {4.0}}, {"c", {5.0}}}, {}, /*once=*/true);
  EXPECT_EQ(read_file(ids_path()), "a\nb\nc\n");
  EXPECT_EQ(read_file(vec_path()), le({1.0f, 2.0f, 4.0f}));
  // Only ids with a whole record count as stored: a torn id line is no stored vector.
  write_file(ids_path(), read_file(ids_path()) + "d");
  _append_embed_vectors(dir, {{"d", {6.0}}, {"a", {7.0}}}, [](const std::string&) { return true; }, true);
  EXPECT_EQ(items(*_load_embed_cache(dir)),
            (std::vector<std::pair<std::string, Vector>>{{"a", {1}}, {"b", {2}}, {"c", {4}}, {"d", {6}}}));
  // Vectors of another length start the store afresh: nothing of the old one counts.
  _append_embed_vectors(dir, {{"a", {1.0, 1.0}}}, {}, true);
  EXPECT_EQ(read_file(ids_path()), "a\n");
}

TEST_F(ShelfTest, VectorsOfAnotherDimensionStartTheStoreAfresh) {
  for (const std::vector<double>& fresh : {std::vector<double>{1, 2, 3, 4, 5, 6}, std::vector<double>{1, 2, 3}}) {
    SCOPED_TRACE(fresh.size());
    dir = make_temp_dir();
    _append_embed_vectors(dir, {{"old1", {9, 9, 9, 9}}, {"old2", {8, 8, 8, 8}}});
    const SharedMap held = _load_embed_cache(dir);
    _append_embed_vectors(dir, {{"new", fresh}});

    EXPECT_EQ(_embed_dim(dir), static_cast<int64_t>(fresh.size()));
    EXPECT_EQ(read_file(vec_path()).size(), 4 * fresh.size());
    EXPECT_EQ(read_file(ids_path()), "new\n");
    const std::optional<MemoEntry> entry = _embed_memo_lookup(dir);
    ASSERT_TRUE(entry);
    EXPECT_EQ(ids_of(*entry->map), std::vector<std::string>{"new"});
    EXPECT_EQ(ids_of(*_load_embed_cache(dir)), std::vector<std::string>{"new"});
    EXPECT_EQ(held->size(), 2u);
  }
}

TEST_F(ShelfTest, AStoreWithoutMetaIsStartedAfreshNotContinued) {
  // Records of an unknown dimension must not be read with the new one.
  write_file(vec_path(), records(3));
  write_file(ids_path(), "a\nb\nc\n");
  _append_embed_vectors(dir, {{"x", {1.0}}});
  EXPECT_EQ(read_file(vec_path()), le({1.0f}));
  EXPECT_EQ(read_file(ids_path()), "x\n");
}

TEST_F(ShelfTest, BadCallsAreRefusedBeforeAnythingIsWritten) {
  _append_embed_vectors(dir, {{"a", {1.0, 2.0}}});
  const std::string vec_before = read_file(vec_path());
  const std::string ids_before = read_file(ids_path());
  const std::vector<std::pair<const char*, IdVectors>> cases = {
      {"shorter vector after a good one", {{"b", {1.0, 2.0}}, {"c", {1.0}}}},
      {"longer vector after a good one", {{"b", {1.0, 2.0}}, {"c", {1.0, 2.0, 3.0}}}},
      {"empty vector", {{"b", {}}}},
      {"empty id", {{"", {1.0, 2.0}}}},
      {"blank id", {{"  ", {1.0, 2.0}}}},
      {"padded id", {{" b", {1.0, 2.0}}}},
      {"id with a line feed", {{"b\nc", {1.0, 2.0}}}},
      {"id with a carriage return", {{"b\r", {1.0, 2.0}}}},
      {"id that is not UTF-8", {{"b\xff", {1.0, 2.0}}}},
      {"value beyond float32", {{"b", {1.0, -1e300}}}},
  };
  for (const auto& [name, call] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THROW(_append_embed_vectors(dir, call), ValueError);
    EXPECT_EQ(read_file(vec_path()), vec_before);
    EXPECT_EQ(read_file(ids_path()), ids_before);
  }
}

TEST_F(ShelfTest, AppendFailsLoudlyWhenTheDirectoryCannotBeMade) {
  write_file(dir + "/plain-file", "x");
  EXPECT_THROW(_append_embed_vectors(dir + "/plain-file/sub", {{"a", {1.0}}}), std::system_error);
}

// ---- keeping vectors and ids in step -----------------------------------------------------------

struct RepairCase {
  const char* name;
  int records;
  std::string extra_vec_bytes;
  std::string ids_text;
  std::string ids_after;  // ids file once "x" was appended
  std::vector<std::string> ids_loaded;
};

TEST_F(ShelfTest, AppendBringsTornFilesBackInStepFirst) {
  const std::vector<RepairCase> cases = {
      {"records without ids", 3, "", "a\nb\n", "a\nb\nx\n", {"a", "b", "x"}},
      {"torn record", 2, std::string("\x01\x02\x03", 3), "a\nb\n", "a\nb\nx\n", {"a", "b", "x"}},
      {"ids without records", 2, "", "a\nb\nc\n", "a\nb\nx\n", {"a", "b", "x"}},
      {"torn id line", 2, "", "a\nb\nc", "a\nb\nx\n", {"a", "b", "x"}},
      {"blank lines and CR LF kept inside", 2, "", "a\r\n\nb\n\n", "a\r\n\nb\nx\n", {"a", "b", "x"}},
      {"ids but no records", 0, "", "a\n", "x\n", {"x"}},
  };
  const Vector x = {42.0f, -42.0f};
  for (const RepairCase& c : cases) {
    SCOPED_TRACE(c.name);
    dir = make_temp_dir();
    write_store(c.records, c.ids_text, c.extra_vec_bytes);
    _append_embed_vectors(dir, {{"x", dvec(x)}});

    const int kept = static_cast<int>(c.ids_loaded.size()) - 1;
    EXPECT_EQ(read_file(vec_path()), records(kept) + le({x[0], x[1]}));
    EXPECT_EQ(read_file(ids_path()), c.ids_after);
    const SharedMap map = _load_embed_cache(dir);
    EXPECT_EQ(ids_of(*map), c.ids_loaded);
    EXPECT_EQ(*map->find("x"), x);
  }
}

TEST_F(ShelfTest, AFailedIdsWriteTakesBackItsRecords) {
  const std::string long_a(40, 'a');
  const std::string long_b(40, 'b');
  const std::string long_c(40, 'c');
  _append_embed_vectors(dir, {{long_a, {1.0}}, {long_b, {2.0}}});
  const SharedMap held = _load_embed_cache(dir);
  const std::string vec_before = read_file(vec_path());
  const std::string ids_before = read_file(ids_path());
  {
    // The vector file (8 bytes) may grow, the ids file (82 bytes) may not.
    const FileSizeCap limit(100);
    EXPECT_THROW(_append_embed_vectors(dir, {{long_c, {3.0}}}), std::system_error);
  }
  EXPECT_EQ(read_file(vec_path()), vec_before);
  EXPECT_EQ(read_file(ids_path()), ids_before);
  ASSERT_TRUE(_embed_memo_lookup(dir));
  EXPECT_EQ(_embed_memo_lookup(dir)->map, held);

  _append_embed_vectors(dir, {{"d", {4.0}}});
  EXPECT_EQ(*_load_embed_cache(dir)->find("d"), Vector{4.0f});
}

TEST_F(ShelfTest, AFailedVectorWriteLeavesBothFilesAsTheyWere) {
  _append_embed_vectors(dir, {{"a", {1.0, 2.0, 3.0, 4.0}}});
  const std::string vec_before = read_file(vec_path());
  {
    const FileSizeCap limit(20);
    EXPECT_THROW(_append_embed_vectors(dir, {{"b", {1.0, 2.0, 3.0, 4.0}}}), std::system_error);
  }
  EXPECT_EQ(read_file(vec_path()), vec_before);
  EXPECT_EQ(read_file(ids_path()), "a\n");
}

// A store whose ids file is a link (a project folder may come from anyone) is neither written
// through nor taken as written: the append fails, and the link's target stays as it was.
TEST_F(ShelfTest, AnAppendThatCannotLockTheStoreFails) {
  const std::string outside = make_temp_dir() + "/target";
  write_file(outside, "kept\n");
  std::filesystem::create_symlink(outside, ids_path());
  EXPECT_THROW(_append_embed_vectors(dir, {{"a", {1.0, 2.0}}}), std::system_error);
  EXPECT_EQ(read_file(outside), "kept\n");
  EXPECT_FALSE(std::filesystem::exists(vec_path()));
}

// ---- removal ---------------------------------------------------------------------------------

TEST_F(ShelfTest, RemovingAnUnknownIdChangesNothing) {
  write_store(2, "a\nb\n", "\x01");
  const SharedMap held = _load_embed_cache(dir);
  const std::string vec_before = read_file(vec_path());
  _remove_embed_vector(dir, "zzz");
  EXPECT_EQ(read_file(vec_path()), vec_before);
  EXPECT_EQ(read_file(ids_path()), "a\nb\n");
  ASSERT_TRUE(_embed_memo_lookup(dir));
  EXPECT_EQ(_embed_memo_lookup(dir)->map, held);
}

TEST_F(ShelfTest, RemovalRewritesANormalisedStore) {
  // a twice, b twice, c once, a blank line, a torn record and an id without record.
  write_store(5, "a\nb\n\na\nc\nb\nd\n", "\x09");
  const SharedMap held = _load_embed_cache(dir);
  _remove_embed_vector(dir, "a");

  EXPECT_EQ(read_file(vec_path()), rec_bytes(4) + rec_bytes(3));
  EXPECT_EQ(read_file(ids_path()), "b\nc\n");
  EXPECT_EQ(read_file(meta_path()), R"({"dim": 2, "dtype": "float32"})");
  EXPECT_FALSE(fs::exists(vec_path() + ".tmp"));
  EXPECT_FALSE(fs::exists(ids_path() + ".tmp"));
  EXPECT_FALSE(_embed_memo_lookup(dir));
  EXPECT_EQ(held->size(), 3u);  // the snapshot handed out earlier is untouched
  EXPECT_EQ(items(*_load_embed_cache(dir)), (std::vector<std::pair<std::string, Vector>>{{"b", rec(4)}, {"c", rec(3)}}));
}

TEST_F(ShelfTest, RemovingTheOnlyEntryLeavesAnEmptyStore) {
  _append_embed_vectors(dir, {{"a", {1.0, 2.0}}});
  _remove_embed_vector(dir, "a");
  EXPECT_EQ(read_file(vec_path()), "");
  EXPECT_EQ(read_file(ids_path()), "");
  EXPECT_EQ(_embed_dim(dir), 2);
  EXPECT_TRUE(_load_embed_cache(dir)->empty());
}

TEST_F(ShelfTest, AnInterruptedRemovalIsSettledBeforeTheNextRead) {
  // Removal of "b" from a, b, c stopped after its temporary files were written.
  const std::string new_vec = rec_bytes(0) + rec_bytes(2);
  struct Case {
    const char* name;
    bool vec_renamed;
    std::vector<std::pair<std::string, Vector>> expected;
  };
  const std::vector<Case> cases = {
      {"between the two renames", true, {{"a", rec(0)}, {"c", rec(2)}}},
      {"before the first rename", false, {{"a", rec(0)}, {"b", rec(1)}, {"c", rec(2)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir = make_temp_dir();
    write_store(3, "a\nb\nc\n");
    write_file(ids_path() + ".tmp", "a\nc\n");
    if (c.vec_renamed) {
      write_file(vec_path(), new_vec);
    } else {
      write_file(vec_path() + ".tmp", new_vec);
    }
    EXPECT_EQ(items(*_load_embed_cache(dir)), c.expected);
    EXPECT_FALSE(fs::exists(vec_path() + ".tmp"));
    EXPECT_FALSE(fs::exists(ids_path() + ".tmp"));
  }
}

TEST_F(ShelfTest, AnAppendAlsoSettlesAnInterruptedRemoval) {
  write_store(2, "a\nb\n");
  write_file(vec_path(), rec_bytes(1));
  write_file(ids_path() + ".tmp", "b\n");
  _append_embed_vectors(dir, {{"x", {7.0, 8.0}}});
  EXPECT_EQ(items(*_load_embed_cache(dir)),
            (std::vector<std::pair<std::string, Vector>>{{"b", rec(1)}, {"x", {7, 8}}}));
}

TEST_F(ShelfTest, DeletingTheStoreRemovesItsFilesAndItsMemoEntry) {
  _append_embed_vectors(dir, {{"a", {1.0, 2.0}}});
  ASSERT_EQ(_load_embed_cache(dir)->size(), 1u);
  EXPECT_EQ(_delete_embed_store(dir),
            (std::vector<std::string>{"embeddings.f32", "embeddings.ids", "embeddings.meta.json"}));
  EXPECT_FALSE(_embed_memo_lookup(dir).has_value());
  EXPECT_TRUE(_load_embed_cache(dir)->empty());
  EXPECT_TRUE(_delete_embed_store(dir).empty());
  // The next append starts a new store.
  _append_embed_vectors(dir, {{"b", {1.0, 2.0, 3.0}}});
  EXPECT_EQ(items(*_load_embed_cache(dir)), (std::vector<std::pair<std::string, Vector>>{{"b", {1, 2, 3}}}));
}

TEST_F(ShelfTest, AStoreThisProcessMayOnlyReadStillLoads) {
  _append_embed_vectors(dir, {{"a", {1.0, 2.0}}});
  fs::permissions(fs::path(dir).parent_path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(dir, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(ids_path(), fs::perms::owner_write, fs::perm_options::remove);
  const auto load_elsewhere = [&] {
    // A process of its own (and, as root, of another user), without the memo of this one.
    talvoreen::testing::ChildProcess reader([&] {
      if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 2;
      const SharedMap map = _load_embed_cache(dir + "/.");
      return map->size() == 1 && *map->find("a") == Vector{1.0f, 2.0f} ? 0 : 1;
    });
    return reader.exit_code();
  };
  EXPECT_EQ(load_elsewhere(), 0);
}

// ---- migration of the older one-file form ------------------------------------------------------

TEST_F(ShelfTest, MigrationConvertsUsableLinesOnceAndSaysHowMany) {
  write_file(legacy_path(),
       "{\"id\": \"a\", \"vec\": [1, 2.5]}\n"
       "{\"id\": \"b\", \"vec\": [0.1, -3]}\n"
       "{not json\n"
       "{\"id\": \"c\", \"vec\": \"1,2\"}\n"
       "{\"id\": \"\", \"vec\": [5, 5]}\n"
       "{\"id\": \" padded\", \"vec\": [5, 5]}\n"
       "{\"id\": \"a\", \"vec\": [4, 4]}\r\n");
  ::testing::internal::CaptureStderr();
  const SharedMap map = _load_embed_cache(dir);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "talvoreen-memory: migrated 3 cached vectors to binary store\n");

  EXPECT_FALSE(fs::exists(legacy_path()));
  EXPECT_EQ(read_file(meta_path()), R"({"dim": 2, "dtype": "float32"})");
  EXPECT_EQ(read_file(ids_path()), "a\nb\na\n");
  EXPECT_EQ(items(*map), (std::vector<std::pair<std::string, Vector>>{{"a", {4, 4}}, {"b", {0.1f, -3}}}));

  ::testing::internal::CaptureStderr();
  _load_embed_cache(dir);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(ShelfTest, MigrationKeepsOneDimension) {
  write_file(legacy_path(),
       "{\"id\": \"e\", \"vec\": []}\n"
       "{\"id\": \"a\", \"vec\": [1, 2]}\n"
       "{\"id\": \"b\", \"vec\": [1, 2, 3]}\n"
       "{\"id\": \"c\", \"vec\": [3, 4]}\n");
  ::testing::internal::CaptureStderr();
  const SharedMap map = _load_embed_cache(dir);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "talvoreen-memory: migrated 2 cached vectors to binary store\n");
  EXPECT_EQ(items(*map), (std::vector<std::pair<std::string, Vector>>{{"a", {1, 2}}, {"c", {3, 4}}}));
}

TEST_F(ShelfTest, MigrationWithoutUsableLinesStillRetiresTheOldFile) {
  write_file(legacy_path(), "garbage\n{\"id\": null, \"vec\": [1]}\n");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(_load_embed_cache(dir)->empty());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "talvoreen-memory: migrated 0 cached vectors to binary store\n");
  EXPECT_FALSE(fs::exists(legacy_path()));
  EXPECT_FALSE(fs::exists(vec_path()));
}

TEST_F(ShelfTest, NoMigrationOnceTheVectorFileExists) {
  write_store(1, "a\n");
  write_file(legacy_path(), "{\"id\": \"b\", \"vec\": [1, 2]}\n");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ids_of(*_load_embed_cache(dir)), std::vector<std::string>{"a"});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(fs::exists(legacy_path()));
}

TEST_F(ShelfTest, MalformedOldFileFailsTheLoadAndStays) {
  const std::vector<std::string> cases = {
      "[1, 2]\n",
      "{\"id\": 5, \"vec\": [1]}\n",
      "{\"id\": \"a\", \"vec\": [1, \"x\"]}\n",
      "{\"id\": \"a\", \"vec\": [1]}\n\xff\n",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    dir = make_temp_dir();
    write_file(legacy_path(), text);
    EXPECT_ANY_THROW(_load_embed_cache(dir));
    EXPECT_TRUE(fs::exists(legacy_path()));
    EXPECT_FALSE(fs::exists(vec_path()));
  }
}

TEST_F(ShelfTest, OldFileStaysWhenItsVectorsCouldNotBeWritten) {
  write_file(legacy_path(), "{\"id\": \"a\", \"vec\": [1, 2, 3, 4, 5, 6, 7, 8]}\n");
  {
    // Room for the meta file (30 bytes), not for the 32-byte record.
    const FileSizeCap limit(31);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(_load_embed_cache(dir)->empty());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  EXPECT_TRUE(fs::exists(legacy_path()));
  // Once there is room the next load converts it.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(_load_embed_cache(dir)->size(), 1u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "talvoreen-memory: migrated 1 cached vectors to binary store\n");
  EXPECT_FALSE(fs::exists(legacy_path()));
}

// ---- threads ---------------------------------------------------------------------------------

Vector vector_for(int k) { return {static_cast<float>(k), static_cast<float>(k) * 0.25f, -1.0f}; }

TEST_F(ShelfTest, ConcurrentWritersAndReadersNeverSeeAMispairedVector) {
  constexpr int kWriters = 3;
  constexpr int kPerWriter = 60;
  std::atomic<bool> done = false;
  std::atomic<int> mispaired = 0;
  const auto check = [&](const VectorMap& map) {
    for (const auto& [id, vec] : map) {
      if (vec.values() != vector_for(std::stoi(id))) ++mispaired;
    }
  };

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        const int k = w * kPerWriter + i;
        _append_embed_vectors(dir, {{std::to_string(k), dvec(vector_for(k))}});
        if (i % 10 == 9) _remove_embed_vector(dir, std::to_string(k - 5));
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (!done) check(*_load_embed_cache(dir));
    });
  }
  for (int w = 0; w < kWriters; ++w) threads[static_cast<size_t>(w)].join();
  done = true;
  for (size_t t = kWriters; t < threads.size(); ++t) threads[t].join();

  const SharedMap final_map = _load_embed_cache(dir);
  check(*final_map);
  EXPECT_EQ(mispaired, 0);
  EXPECT_EQ(final_map->size(), static_cast<size_t>(kWriters * (kPerWriter - kPerWriter / 10)));
}

// ---- appends that arrive together ---------------------------------------------------------------

// Appends to one store made at once are written together by whichever caller finds no writer
// under way; each caller still returns only once its own pairs are written.
class ConcurrentAppendTest : public ShelfTest {
 protected:
  // Runs each call on a thread of its own, all at once. The test holds the store's cross-process
  // lock while they start, so the first to write waits for it and the others queue up behind it
  // (the pause only makes that likely; a test that needs a shared round tries again until one
  // happens). `while_held` runs before the lock is let go.
  void at_once(const std::vector<std::function<void()>>& calls,
               const std::function<void()>& while_held = {}) {
    std::optional<files::LockedFile> held = files::LockedFile::open(ids_path(), true);
    ASSERT_TRUE(held);
    std::atomic<size_t> started{0};
    std::vector<std::thread> threads;
    for (const auto& call : calls) {
      threads.emplace_back([&started, &call] {
        ++started;
        call();
      });
    }
    EXPECT_TRUE(eventually([&] { return started.load() == calls.size(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (while_held) while_held();
    held->close();
    for (auto& t : threads) t.join();
  }

  // The ids file's lines, each once: a line seen twice fails the test.
  std::set<std::string> stored_once() const {
    std::set<std::string> out;
    std::string line;
    for (const char c : read_file(ids_path())) {
      if (c != '\n') {
        line += c;
        continue;
      }
      EXPECT_TRUE(out.insert(line).second) << line << " stored twice";
      line.clear();
    }
    EXPECT_EQ(line, "") << "a torn last id line";
    return out;
  }
};

// The float32 a value is stored as.
Vector as_stored(const std::vector<double>& values) {
  Vector out;
  for (const double v : values) out.push_back(static_cast<float>(v));
  return out;
}

TEST_F(ConcurrentAppendTest, EveryCallersPairsAreStoredBitForBit) {
  constexpr int kCallers = 16;
  constexpr int kEach = 20;
  _append_embed_vectors(dir, {{"seed", {0.5, 0.25, 0.125}}});
  const SharedMap before = _load_embed_cache(dir);  // remembered: the round extends this map
  std::vector<IdVectors> calls_pairs(kCallers);
  std::map<std::string, Vector> want{{"seed", {0.5f, 0.25f, 0.125f}}};
  for (int c = 0; c < kCallers; ++c) {
    for (int k = 0; k < kEach; ++k) {
      const std::string id = "c" + std::to_string(c) + "-" + std::to_string(k);
      // Values no float32 holds exactly: each must come back as its own rounding.
      std::vector<double> values{c + k * 0.1, -c * 0.37 - k / 3.0, 1e-3 * (c * kEach + k) + 1e-9};
      want[id] = as_stored(values);
      calls_pairs[static_cast<size_t>(c)].emplace_back(id, std::move(values));
    }
  }
  std::vector<std::function<void()>> calls;
  for (const IdVectors& pairs : calls_pairs) calls.emplace_back([&] { _append_embed_vectors(dir, pairs); });
  at_once(calls);

  ASSERT_EQ(stored_once().size(), want.size());
  // The memo's map, extended by the round, and a read of the files afresh (the memo knows the
  // folder only by the name it was given).
  for (const std::string& d : {dir, dir + "/."}) {
    SCOPED_TRACE(d);
    const SharedMap map = _load_embed_cache(d);
    ASSERT_EQ(map->size(), want.size());
    for (const auto& [id, vec] : want) {
      const std::optional<Vector> got = map->find(id);
      ASSERT_TRUE(got) << id;
      EXPECT_EQ(bits(*got), bits(vec)) << id;
    }
    // Each caller's pairs stand in the order of its call.
    for (const IdVectors& pairs : calls_pairs) {
      for (size_t k = 1; k < pairs.size(); ++k) {
        EXPECT_LT(map->position(pairs[k - 1].first), map->position(pairs[k].first)) << pairs[k].first;
      }
    }
  }
  EXPECT_EQ(before->size(), 1u);  // a snapshot handed out before stays as it was
}

// Writers that computed the same missing vectors at once store each id once, whichever of them
// comes first, and never again an id stored before the round.
TEST_F(ConcurrentAppendTest, OverlappingAppendsOfMissingVectorsStoreEachIdOnce) {
  constexpr int kCallers = 8;
  _append_embed_vectors(dir, {{"o0", {0.0, -1.0}}});
  std::vector<IdVectors> calls_pairs(kCallers);
  std::set<std::string> all{"o0"};
  for (int c = 0; c < kCallers; ++c) {
    // Each caller's ids overlap its neighbours'; a vector says which caller's it is.
    for (int n = c * 4; n < c * 4 + 12; ++n) {
      calls_pairs[static_cast<size_t>(c)].emplace_back("o" + std::to_string(n), std::vector<double>{1.0 * n, 1.0 * c});
      all.insert("o" + std::to_string(n));
    }
  }
  std::vector<std::function<void()>> calls;
  for (const IdVectors& pairs : calls_pairs) {
    calls.emplace_back([&] { _append_embed_vectors(dir, pairs, {}, /*once=*/true); });
  }
  at_once(calls);

  EXPECT_EQ(stored_once(), all);
  EXPECT_EQ(read_file(vec_path()).size(), all.size() * 2 * sizeof(float));
  const SharedMap map = _load_embed_cache(dir + "/.");
  EXPECT_EQ(*map->find("o0"), (Vector{0.0f, -1.0f}));
  for (const auto& [id, vec] : *map) {
    const Vector v = vec.values();
    const int n = std::stoi(id.substr(1));
    // One of the callers that held the id: the one whose pairs were taken first.
    EXPECT_EQ(v[0], static_cast<float>(n)) << id;
    EXPECT_TRUE(id == "o0" || (v[1] >= 0 && n >= v[1] * 4 && n < v[1] * 4 + 12)) << id << " from caller " << v[1];
  }
  EXPECT_EQ(items(*_load_embed_cache(dir)), items(*map));
}

// Each caller's still_present is asked about its own ids only, under the store's locks, and the
// ids it refuses are left out while the other pairs of the round are stored. It may be asked on
// the thread of the caller that writes the round: that is how the test knows the round was
// written together.
TEST_F(ConcurrentAppendTest, EachCallersRefusedIdsAreLeftOutOfTheRound) {
  constexpr int kCallers = 8;
  constexpr int kEach = 12;
  bool together = false;
  for (int round = 0; round < 20 && !together; ++round) {
    SCOPED_TRACE(round);
    dir = make_temp_dir();
    struct Asked {
      std::thread::id thread;
      int caller;
      std::string id;
    };
    std::mutex asked_mu;
    std::vector<Asked> asked;
    std::vector<std::thread::id> caller_thread(kCallers);
    std::set<std::string> want;
    std::vector<IdVectors> calls_pairs(kCallers);
    for (int c = 0; c < kCallers; ++c) {
      for (int k = 0; k < kEach; ++k) {
        const std::string id = "p" + std::to_string(c) + "-" + std::to_string(k);
        calls_pairs[static_cast<size_t>(c)].emplace_back(id, std::vector<double>{1.0 * c, 1.0 * k});
        // The last caller refuses all its ids, the others every third.
        if (c != kCallers - 1 && k % 3 != 0) want.insert(id);
      }
    }
    std::vector<std::function<void()>> calls;
    for (int c = 0; c < kCallers; ++c) {
      calls.emplace_back([&, c] {
        caller_thread[static_cast<size_t>(c)] = std::this_thread::get_id();
        const auto still_present = [&, c](const std::string& id) {
          {
            const std::lock_guard lock(asked_mu);
            asked.push_back({std::this_thread::get_id(), c, id});
          }
          return want.contains(id);
        };
        _append_embed_vectors(dir, calls_pairs[static_cast<size_t>(c)], still_present);
      });
    }
    at_once(calls);

    EXPECT_EQ(stored_once(), want);
    const SharedMap map = _load_embed_cache(dir);
    EXPECT_EQ(map->size(), want.size());
    for (const auto& [id, vec] : *map) EXPECT_TRUE(want.contains(id)) << id;
    std::vector<std::set<std::string>> asked_of(kCallers);
    for (const Asked& a : asked) {
      EXPECT_TRUE(asked_of[static_cast<size_t>(a.caller)].insert(a.id).second) << a.id << " asked twice";
      if (a.thread != caller_thread[static_cast<size_t>(a.caller)]) together = true;
    }
    for (int c = 0; c < kCallers; ++c) {
      std::set<std::string> own;
      for (const auto& pair : calls_pairs[static_cast<size_t>(c)]) own.insert(pair.first);
      EXPECT_EQ(asked_of[static_cast<size_t>(c)], own) << "caller " << c;
    }
    if (HasFailure()) return;
  }
  EXPECT_TRUE(together) << "no round was written together: the test did not reach the shared write";
}

// A call whose pairs cannot be stored fails at once, before it waits for the store: the others
// of the round are written as if it had not come.
TEST_F(ConcurrentAppendTest, ACallersBadPairsFailThatCallerAlone) {
  const std::vector<std::pair<const char*, IdVectors>> bad = {
      {"empty vector", {{"bad1", {}}}},
      {"lengths differ within the call", {{"ok-but-not", {1.0, 2.0, 3.0}}, {"bad2", {1.0, 2.0}}}},
      {"padded id", {{" bad3", {1.0, 2.0, 3.0}}}},
      {"value beyond float32", {{"bad4", {1.0, 1e300, 3.0}}}},
  };
  constexpr int kGood = 6;
  std::set<std::string> want;
  std::vector<IdVectors> good(kGood);
  for (int c = 0; c < kGood; ++c) {
    for (int k = 0; k < 5; ++k) {
      const std::string id = "g" + std::to_string(c) + "-" + std::to_string(k);
      good[static_cast<size_t>(c)].emplace_back(id, std::vector<double>{1.0 * c, 1.0 * k, -1.0});
      want.insert(id);
    }
  }
  std::atomic<int> refused{0};
  std::atomic<int> wrong{0};  // a good call that threw, or a bad one that threw something else
  std::vector<std::function<void()>> calls;
  for (size_t i = 0; i < std::max(bad.size(), good.size()); ++i) {
    if (i < bad.size()) {
      calls.emplace_back([&, i] {
        try {
          _append_embed_vectors(dir, bad[i].second);
          ++wrong;
        } catch (const ValueError&) {
          ++refused;
        } catch (...) {
          ++wrong;
        }
      });
    }
    if (i < good.size()) {
      calls.emplace_back([&, i] {
        try {
          _append_embed_vectors(dir, good[i]);
        } catch (...) {
          ++wrong;
        }
      });
    }
  }
  at_once(calls, [&] {
    // The store is still locked: the bad calls returned without waiting for it.
    EXPECT_TRUE(eventually([&] { return refused.load() == static_cast<int>(bad.size()); }))
        << refused.load() << " of " << bad.size() << " refused while the store was locked";
  });

  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(stored_once(), want);
  EXPECT_EQ(ids_of(*_load_embed_cache(dir)).size(), want.size());
}

// A caller whose own test of its ids throws gets that error and stores nothing; the others of
// the round, written together with it, store theirs and return as usual.
TEST_F(ConcurrentAppendTest, ACallersFailingTestOfItsIdsFailsThatCallerAlone) {
  constexpr int kCallers = 8;
  constexpr int kFailing = 3;
  std::set<std::string> want;
  std::vector<IdVectors> pairs(kCallers);
  for (int c = 0; c < kCallers; ++c) {
    for (int k = 0; k < 4; ++k) {
      const std::string id = "t" + std::to_string(c) + "-" + std::to_string(k);
      pairs[static_cast<size_t>(c)].emplace_back(id, std::vector<double>{1.0 * c, 1.0 * k});
      if (c != kFailing) want.insert(id);
    }
  }
  std::atomic<int> failed_as_meant{0};
  std::atomic<int> wrong{0};
  std::vector<std::function<void()>> calls;
  for (int c = 0; c < kCallers; ++c) {
    calls.emplace_back([&, c] {
      const auto still_present = [c](const std::string&) -> bool {
        if (c == kFailing) throw std::runtime_error("log unreadable");
        return true;
      };
      try {
        _append_embed_vectors(dir, pairs[static_cast<size_t>(c)], still_present, /*once=*/true);
        if (c == kFailing) ++wrong;
      } catch (const std::runtime_error& e) {
        if (c == kFailing && std::string(e.what()) == "log unreadable") {
          ++failed_as_meant;
        } else {
          ++wrong;
        }
      }
    });
  }
  at_once(calls);
  EXPECT_EQ(failed_as_meant.load(), 1);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(stored_once(), want);
}

// A failure of the store itself (here a meta file that is no JSON object) reaches every caller
// of the round, written together or not, and none is left waiting.
TEST_F(ConcurrentAppendTest, AFailureOfTheStoreReachesEveryCaller) {
  constexpr int kCallers = 8;
  write_file(meta_path(), "[2]");
  std::atomic<int> failed{0};
  std::vector<std::function<void()>> calls;
  for (int c = 0; c < kCallers; ++c) {
    calls.emplace_back([&, c] {
      try {
        _append_embed_vectors(dir, {{"f" + std::to_string(c), {1.0, 2.0}}}, {}, c % 2 == 0);
      } catch (const TypeError&) {
        ++failed;
      }
    });
  }
  at_once(calls);
  EXPECT_EQ(failed.load(), kCallers);
  EXPECT_EQ(read_file(ids_path()), "");
}

// ---- the map itself -------------------------------------------------------------------------

TEST(VectorMapTest, ManyIdsAreFoundSetAgainAndErasedInFirstSetOrder) {
  VectorMap map;
  for (int i = 0; i < 1000; ++i) map.set("id" + std::to_string(i), Vector{static_cast<float>(i)});
  map.set("id7", Vector{-7});  // set again: a new vector, the same place
  EXPECT_TRUE(map.erase("id3"));
  EXPECT_FALSE(map.erase("id3"));
  EXPECT_FALSE(map.erase("never"));
  ASSERT_EQ(map.size(), 999u);
  EXPECT_FALSE(map.contains("id3"));
  EXPECT_EQ(*map.find("id7"), Vector{-7});
  map.set_at(998, VecRef{{}, 0, std::make_shared<const Vector>(Vector{-999})});  // by place: id999
  EXPECT_EQ(*map.find("id999"), Vector{-999});
  map.set_at(998, VecRef{{}, 0, std::make_shared<const Vector>(Vector{999})});
  for (int i : {0, 4, 500, 999}) EXPECT_EQ(*map.find("id" + std::to_string(i)), Vector{static_cast<float>(i)});
  const std::vector<std::string> ids = ids_of(map);
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 4), (std::vector<std::string>{"id0", "id1", "id2", "id4"}));
  EXPECT_EQ(ids.back(), "id999");
}

// Two maps of one serial hold the same pairs: a copy keeps it, every change takes a new one, and
// a map moved from is another map.
TEST(VectorMapTest, TheSerialNamesExactlyOneContent) {
  VectorMap a;
  a.set("x", Vector{1});
  const VectorMap copy = a;
  EXPECT_EQ(copy.serial(), a.serial());

  struct Case {
    const char* what;
    std::function<void(VectorMap&)> change;
  };
  const std::vector<Case> cases = {
      {"a new id", [](VectorMap& m) { m.set("y", Vector{2}); }},
      {"a new vector for an id", [](VectorMap& m) { m.set("x", Vector{3}); }},
      {"an erased id", [](VectorMap& m) { m.erase("x"); }},
      {"a new vector at a place", [](VectorMap& m) { m.set_at(0, VecRef{{}, 0, std::make_shared<const Vector>(Vector{4})}); }},
  };
  for (const Case& c : cases) {
    VectorMap m = copy;
    c.change(m);
    EXPECT_NE(m.serial(), copy.serial()) << c.what;
  }
  VectorMap from = copy;
  const VectorMap to = std::move(from);
  EXPECT_EQ(to.serial(), copy.serial());
  EXPECT_NE(from.serial(), copy.serial());  // NOLINT(bugprone-use-after-move): emptied, and so another
  EXPECT_NE(VectorMap().serial(), VectorMap().serial());
}

// A map grown by appends keeps the places of the maps it grew from, as far back as it remembers
// (a bounded line of them, so a long-lived map holds no growing history), and never claims a map
// it did not grow from.
TEST(VectorMapTest, AGrownMapKeepsThePlacesOfTheMapsItGrewFromAndOfNoOther) {
  using Mark = std::pair<uint64_t, size_t>;
  const auto mark = [](const VectorMap& m) { return Mark{m.serial(), m.size()}; };
  const auto keeps = [](const VectorMap& m, const Mark& earlier) {
    return m.keeps_places_of(earlier.first, earlier.second);
  };
  const auto grown = [](const VectorMap& from, const std::string& id) {
    VectorMap next(from, 1);
    next.set(id, Vector{static_cast<float>(from.size())});
    next.grew_from(from);
    return next;
  };

  VectorMap map;
  map.set("first", Vector{0});
  std::vector<Mark> marks{mark(map)};  // marks[i]: the map after i appends
  for (int i = 1; i <= 300; ++i) {
    map = grown(map, "a" + std::to_string(i));
    marks.push_back(mark(map));
    if (i == 100) {
      for (const size_t back : {0, 1, 50, 99, 100}) EXPECT_TRUE(keeps(map, marks[back])) << back;
      EXPECT_FALSE(keeps(map, {marks[0].first, marks[0].second + 1}));  // its serial, not its size
    }
  }
  EXPECT_TRUE(keeps(map, marks[299]));
  EXPECT_TRUE(keeps(map, marks[100]));
  EXPECT_FALSE(keeps(map, marks[0]));

  // Two maps grown from one parent: each keeps the parent's places, neither the other's.
  VectorMap parent;
  parent.set("p", Vector{1});
  const VectorMap left = grown(parent, "x");
  const VectorMap right = grown(parent, "y");
  for (const VectorMap* m : {&left, &right}) EXPECT_TRUE(keeps(*m, mark(parent)));
  EXPECT_FALSE(keeps(left, mark(right)));
  EXPECT_FALSE(keeps(right, mark(left)));
  VectorMap far = left;
  for (int i = 0; i < 100; ++i) far = grown(far, "l" + std::to_string(i));
  EXPECT_TRUE(keeps(far, mark(parent)));
  EXPECT_TRUE(keeps(far, mark(left)));
  EXPECT_FALSE(keeps(far, mark(right)));
  EXPECT_FALSE(keeps(far, mark(map)));
  // Any other change forgets where the map came from.
  VectorMap changed = far;
  changed.set("x", Vector{5});
  EXPECT_FALSE(keeps(changed, mark(left)));
  EXPECT_FALSE(keeps(changed, mark(far)));
}

// An append to a remembered store packs its vectors into the remembered block, in place behind
// its rows: the new map is one block again, and a map handed out before reads as it did.
TEST_F(ShelfTest, AnAppendPacksItsVectorsBehindTheRememberedBlock) {
  _append_embed_vectors(dir, {{"a", {1, 2}}, {"b", {3, -4}}, {"c", {0, 0}}});
  const SharedMap before = _load_embed_cache(dir);
  _append_embed_vectors(dir, {{"d", {0.5, 7}}, {"e", {-1, 1e-3}}});
  const SharedMap after = _load_embed_cache(dir);

  ASSERT_EQ(after->size(), 5u);
  const auto& block = after->begin()->second.block;
  ASSERT_NE(block, nullptr);
  uint32_t row = 0;
  for (const auto& [id, ref] : *after) {
    EXPECT_EQ(ref.block, block) << id;
    EXPECT_EQ(ref.row, row++) << id;
    EXPECT_EQ(ref.own, nullptr) << id;
  }
  EXPECT_EQ(*after->find("d"), (Vector{0.5f, 7.0f}));
  EXPECT_EQ(*after->find("e"), (Vector{-1.0f, 1e-3f}));
  EXPECT_EQ(block->unit().data(), before->begin()->second.block->unit().data()) << "rows not copied";
  ASSERT_EQ(before->size(), 3u);
  EXPECT_EQ(*before->find("b"), (Vector{3.0f, -4.0f}));
  EXPECT_FALSE(before->contains("d"));
}

TEST_F(ShelfTest, AStoreOfManyVectorsLoadsEachUnderItsId) {
  IdVectors pairs;
  for (int i = 0; i < 300; ++i) pairs.emplace_back("v" + std::to_string(i), std::vector<double>{i * 1.0, -i * 1.0});
  _append_embed_vectors(dir, pairs);
  const SharedMap map = _load_embed_cache(dir);
  ASSERT_EQ(map->size(), 300u);
  for (const auto& [id, values] : pairs) EXPECT_EQ(*map->find(id), (Vector{static_cast<float>(values[0]), static_cast<float>(values[1])})) << id;
}

// The memo's map, extended in place by appends, equals a read of the same files afresh (another
// folder holding copies, which the memo has not seen); a map that claims to keep the places of an
// earlier one holds its pairs first, in order.
TEST_F(ShelfTest, AnExtendedMapEqualsAFreshReadAfterAppendsAndRemovals) {
  std::mt19937 rng(17);
  std::vector<std::string> ids;
  SharedMap earlier;
  for (int step = 0; step < 150; ++step) {
    const int op = static_cast<int>(rng() % 10);
    if (op < 6 || ids.empty()) {
      IdVectors pairs;
      for (int k = 0, n = 1 + static_cast<int>(rng() % 6); k < n; ++k) {
        // Mostly new ids, now and then one stored already or twice in one call.
        std::string id = !ids.empty() && rng() % 8 == 0 ? ids[rng() % ids.size()] : "v" + std::to_string(step) + "_" + std::to_string(k);
        if (k > 0 && rng() % 10 == 0) id = pairs.front().first;
        pairs.emplace_back(id, std::vector<double>{step * 0.25, -k * 1.5 + 1e-3 * static_cast<double>(rng() % 1000)});
        ids.push_back(id);
      }
      _append_embed_vectors(dir, pairs);
    } else if (op < 9) {
      _remove_embed_vector(dir, ids[rng() % ids.size()]);
    } else {
      _load_embed_cache(dir);  // a read between changes, as a request makes
    }
    const SharedMap now = _load_embed_cache(dir);
    const std::string copy = make_temp_dir();
    for (const char* name : {"/embeddings.f32", "/embeddings.ids", "/embeddings.meta.json"}) {
      if (fs::exists(dir + name)) fs::copy_file(dir + name, copy + name);
    }
    const SharedMap fresh = _load_embed_cache(copy);
    ASSERT_EQ(items(*now), items(*fresh)) << "step " << step;
    for (const auto& [id, ref] : *now) ASSERT_EQ(now->ref(id), &ref) << "step " << step;
    if (earlier && now->keeps_places_of(earlier->serial(), earlier->size())) {
      const auto was = items(*earlier);
      const auto is = items(*now);
      ASSERT_LE(was.size(), is.size());
      ASSERT_TRUE(std::equal(was.begin(), was.end(), is.begin())) << "step " << step;
    }
    earlier = now;
  }
}


// A map handed out before a run of appends is known again by the store's map after them: a cache
// made for it still holds (see keeps_places_of), for as many appends as a busy second makes.
TEST_F(ShelfTest, TheStoresMapKeepsThePlacesOfAMapManyAppendsAgo) {
  _append_embed_vectors(dir, {{"first", {1.0, 2.0}}});
  const SharedMap earlier = _load_embed_cache(dir);
  for (int i = 1; i <= 300; ++i) {
    _append_embed_vectors(dir, {{"a" + std::to_string(i), {1.0 * i, -1.0 * i}}});
    if (i == 100) {
      const SharedMap now = _load_embed_cache(dir);
      ASSERT_EQ(now->size(), 101u);
      EXPECT_TRUE(now->keeps_places_of(earlier->serial(), earlier->size()));
      EXPECT_EQ(now->begin()->first, "first");
    }
  }
  const SharedMap last = _load_embed_cache(dir);
  ASSERT_EQ(last->size(), 301u);
  EXPECT_FALSE(last->keeps_places_of(earlier->serial(), earlier->size()));
}

}  // namespace
}  // namespace talvoreen::embedding_shelf
