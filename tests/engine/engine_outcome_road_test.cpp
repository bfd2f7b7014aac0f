// Outcome feedback end to end with the engine's own directory lookup: the stand-in extractor
// judges injected memories of the project and the user, and each verdict's lines land in the log
// of the directory that holds the entry.
#include <fstream>

#include "engine/entry_ops_fixture.hpp"

namespace talvoreen::daemon {
namespace {

using namespace test_support;

class OutcomeRoad : public EntryOpsTest {
 protected:
  OutcomeRoad() { env_.set("TALVOREEN_EXTRACTOR_GGUF", extractor_gguf_); }

  void extractor_answers(const std::vector<std::string>& answers) {
    ASSERT_TRUE(talvoreen::testing::write_standin_model(extractor_gguf_, Json{{"queue", answers}}));
    ASSERT_TRUE(engine_->_extractor_url(true));
  }
};

TEST_F(OutcomeRoad, VerdictsReachTheDirectoryOfEachEntry) {
  store(proj_dir_, "projprojproj", {{"salience", 0.5}}, "the service listens on port 8080");
  store(user_dir_, "useruseruser", {{"salience", 0.5}}, "the user prefers short answers");
  engine_->_record_injected(root_, "ws", {"projprojproj", "useruseruser"});
  extractor_answers({Json::array({{{"i", 0}, {"v", "contradicted"}},
                                  {{"i", 1}, {"v", "confirmed"}}})
                         .dump()});

  EXPECT_EQ(engine_->_auto_outcome_feedback("ws", root_, "the service moved to port 9090"), 2);

  const std::vector<Json> proj_fb = ops(proj_dir_, "feedback");
  const std::vector<Json> user_fb = ops(user_dir_, "feedback");
  ASSERT_EQ(proj_fb.size(), 1u);
  ASSERT_EQ(user_fb.size(), 1u);
  EXPECT_EQ(proj_fb[0]["feedback"], "projprojproj");
  EXPECT_EQ(proj_fb[0]["verdict"], "contradicted");
  EXPECT_EQ(user_fb[0]["feedback"], "useruseruser");
  EXPECT_NEAR(read_back(proj_dir_, "projprojproj")["salience"].get<double>(), 0.25, 1e-9);
  const Json user_entry = read_back(user_dir_, "useruseruser");
  EXPECT_NEAR(user_entry["salience"].get<double>(), 0.56, 1e-9);
  EXPECT_EQ(user_entry["use_count"], 1);
}

}  // namespace
}  // namespace talvoreen::daemon
