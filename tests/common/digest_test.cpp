/*
 * Checks the digest and random-identifier helpers. Fixed vectors pin the one-shot MD5, SHA-1 and
 * SHA-256 functions first, and the piecewise, whole-file and open-descriptor forms are then
 * compared with the one-shot SHA-256 over the same bytes. A fault in that function would therefore
 * show in the vectors, not in the comparisons. The random helpers have no fixed answer, so they
 * are held to their format and to not repeating.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <regex>
#include <set>

#include "common/digest.hpp"
#include "common/files.hpp"
#include "support/temp_dir.hpp"

namespace talvoreen::digest {
namespace {

TEST(Digest, KnownVectors) {
  const struct {
    std::string_view in;
    const char *md5, *sha1, *sha256;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "8215ef0796a20bcaaae116d3876c664a", "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(md5_hex(c.in), c.md5) << c.in;
    EXPECT_EQ(sha1_hex(c.in), c.sha1) << c.in;
    EXPECT_EQ(sha256_hex(c.in), c.sha256) << c.in;
  }
}

TEST(Digest, CoversEmbeddedNulBytes) {
  // The explicit length 3 keeps the bytes after the NUL; built from the bare literal, the view
  // would end at "a" and both sides would be the same input.
  EXPECT_NE(sha256_hex(std::string_view("a\0b", 3)), sha256_hex("a"));
}

TEST(Digest, PiecewiseSha256MatchesTheWholeAtAnySplit) {
  const std::string data = "The quick brown fox jumps over the lazy dog";
  // Cuts at 0 and at data.size() make the first or the second update empty, which must leave the
  // digest unchanged.
  for (size_t cut : {size_t{0}, size_t{1}, size_t{20}, data.size()}) {
    Sha256 sha;
    sha.update(std::string_view(data).substr(0, cut));
    sha.update(std::string_view(data).substr(cut));
    EXPECT_EQ(sha.hex_digest(), sha256_hex(data)) << cut;
  }
}

class DigestFileTest : public ::testing::Test {
 protected:
  // Declared before dir_, whose initializer calls path() on it: members are initialized in
  // declaration order.
  const talvoreen::testing::ScopedTempDir tmp_{"digest_test"};
  const std::string dir_ = tmp_.path();
};

TEST_F(DigestFileTest, FileDigestStreamsWholeContent) {
  // Larger than one read buffer, with every byte value.
  std::string big;
  // 7 shares no factor with 256, so the pattern passes through all 256 values before it repeats:
  // 0, 7, 14, and at i = 37, 259 % 256 = 3.
  for (int i = 0; i < 300000; ++i) big.push_back(static_cast<char>(i * 7 % 256));
  const auto p = files::join(dir_, "weights.bin");
  ASSERT_TRUE(files::write_whole(p, big));
  EXPECT_EQ(sha256_file_hex(p), sha256_hex(big));

  const auto empty = files::join(dir_, "empty");
  ASSERT_TRUE(files::write_whole(empty, ""));
  EXPECT_EQ(sha256_file_hex(empty), sha256_hex(""));
}

TEST_F(DigestFileTest, APrefixOfAnOpenFileIsDigestedOrFoundMissing) {
  std::string big;
  for (int i = 0; i < 200000; ++i) big.push_back(static_cast<char>(i * 13 % 256));
  const auto p = files::join(dir_, "log");
  ASSERT_TRUE(files::write_whole(p, big));
  const files::Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  // All calls share one descriptor, so each must digest from the first byte of the file, wherever
  // the call before it stopped reading.
  for (const uint64_t upto : {uint64_t{0}, uint64_t{1}, uint64_t{65536}, uint64_t{150001}, uint64_t{200000}}) {
    EXPECT_EQ(sha256_fd_hex(fd.get(), upto), sha256_hex(std::string_view(big).substr(0, upto))) << upto;
  }
  EXPECT_EQ(sha256_fd_hex(fd.get(), std::nullopt), sha256_hex(big));
  // Cleared so that EIO can only come from the next call, which asks for one byte more than the
  // 200000 written.
  errno = 0;
  EXPECT_FALSE(sha256_fd_hex(fd.get(), 200001)) << "a file shorter than the bytes asked for";
  EXPECT_EQ(errno, EIO);
}

TEST_F(DigestFileTest, UnreadableFileGivesNothing) {
  EXPECT_FALSE(sha256_file_hex(files::join(dir_, "missing")));
  EXPECT_FALSE(sha256_file_hex(dir_));  // a folder opens but cannot be read
}

TEST(Uuid, VersionFourForms) {
  // The undashed form has 12 + 1 + 3 + 1 + 15 = 32 digits, with the version digit 4 at index 12
  // and the variant digit at index 16.
  const std::regex hex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  const std::regex dashed("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const auto h = uuid4_hex();
    const auto d = uuid4();
    ASSERT_TRUE(std::regex_match(h, hex)) << h;
    ASSERT_TRUE(std::regex_match(d, dashed)) << d;
    seen.insert(h);
    seen.insert(d);
  }
  // Two strings from each of 1000 rounds; a dashed one never equals an undashed one, so a smaller
  // set means that a form repeated itself.
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(RandomHex, LengthAlphabetAndFreshness) {
  // The argument counts bytes, each written as two digits: 24 give 48.
  const std::regex hex("[0-9a-f]{48}");
  const auto a = random_hex(24);
  const auto b = random_hex(24);
  EXPECT_TRUE(std::regex_match(a, hex)) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(random_hex(0), "");
}

TEST(EqualConstantTime, ComparesLengthAndBytes) {
  const struct {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"secret", "secret", true},
      {"secret", "secreT", false},
      {"secret", "secret2", false},
      {"secret", "", false},
      {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equal_constant_time(c.a, c.b), c.equal) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace talvoreen::digest
