// The road from a briefing to an automatic revision: the briefing records what it showed as
// injected, the warm extractor finds a shown memory contradicted by the turn, and the memory is
// revised into a new version that carries the correction.
#include <gtest/gtest.h>

#include <fstream>

#include "views/views_fixture.hpp"

namespace talvoreen::fact_views::test_support {
namespace {

class OutcomeReviseTest : public ViewsTest {
 protected:
  void SetUp() override {
    ViewsTest::SetUp();
    env_.set("TALVOREEN_EXTRACTOR_GGUF", extractor_gguf_);
    env_.set("TALVOREEN_AUTO_REVISE", "1");
  }
  void extractor_answers(const std::vector<std::string>& answers) {
    ASSERT_TRUE(talvoreen::testing::write_standin_model(extractor_gguf_, Json{{"queue", answers}}));
    ASSERT_TRUE(engine()._extractor_url(true));
  }
};

TEST_F(OutcomeReviseTest, AContradictedBriefingEntryIsRevised) {
  put(proj(), "portportport", "The service listens on port 8080", march(14));
  ASSERT_EQ(engine().briefing("ws", root_)["n"], 1);
  extractor_answers({Json::array({{{"i", 0},
                                   {"v", "contradicted"},
                                   {"fix", "The service listens on port 9090"},
                                   {"evidence", "moved the service to port 9090"}}})
                         .dump()});

  EXPECT_EQ(engine()._auto_outcome_feedback("ws", root_,
                                            "I moved the service to port 9090 today"),
            1);
  const fact_vault::EntryListPtr all =
      fact_vault::load_entries(fact_vault::jsonl_path(proj()));
  ASSERT_EQ(all->size(), 2u);
  const Json& old = *all->at(0);
  const Json& now = *all->at(1);
  EXPECT_FALSE(json::is_empty(old["valid_to"]));
  EXPECT_EQ(now["supersedes"], "portportport");
  EXPECT_TRUE(now["valid_to"].is_null());
  EXPECT_EQ(now["text"].get<std::string>().rfind("The service listens on port 9090 — because ", 0),
            0u);
  EXPECT_EQ(engine().get_entry("ws", root_, "portportport")["superseded_by"], now["id"]);
}

}  // namespace
}  // namespace talvoreen::fact_views::test_support
