// The reader role and `ask`, with retrieval replaced and the stand-in as the reader server.
#include <signal.h>

#include "common/files.hpp"
#include "common/text.hpp"
#include "engine/engine_fixture.hpp"
#include "engine/retrieval_fixture.hpp"
#include "models/answerer.hpp"

namespace talvoreen::daemon {
namespace {

using namespace test_support;

const std::string kContext = "[m:abc123] the deploy runs make ship";

class EngineReader : public EngineTest {
 protected:
  // The models root moves into the temporary directory, so a reader installed on this machine is
  // not found and a test that leaves out reader_answers has no reader model.
  EngineReader() {
    env_.set("TALVOREEN_MEMORY_MODELS", tmp_.path("models"));
    engine_->deep_context = [](const std::string&) { return Json(kContext); };
  }
  // The reader model: a stand-in chat script answering `reply`.
  void reader_answers(const std::string& reply) {
    // A failure here leaves only this helper, so the variable is not pointed at a script that was
    // not written, while the calling test goes on with the failure recorded.
    ASSERT_TRUE(talvoreen::testing::write_standin_model(reader_gguf_, Json{{"default", reply}}));
    env_.set("TALVOREEN_READER_GGUF", reader_gguf_);
  }
  // The project, root and question are fixed, which lets the tests compare whole prompts and the
  // note of the retrieval call.
  Json ask(const AskOptions& options = {}) {
    return engine_->ask("proj", "/repo", "how do we deploy?", options);
  }
};

TEST_F(EngineReader, EmptyMemoryAnswersNoContextWithoutAReader) {
  // A reader is available, so the error and the count of zero starts come from the empty context
  // and not from a missing model.
  reader_answers("x");
  // Retrieval may give a string or an object with its text under block. An empty string, an empty
  // block, an object without one and null all count as an empty memory.
  for (const Json& ctx : {Json(""), Json{{"block", ""}}, Json{{"other", "x"}}, Json(nullptr)}) {
    engine_->deep_context = [ctx](const std::string&) { return ctx; };
    EXPECT_EQ(ask(), (Json{{"error", "no-context"}, {"hint", "memory is empty for this project"}}))
        << ctx.dump();
  }
  EXPECT_EQ(machine_->spawns.load(), 0);
  EXPECT_EQ(engine_->noted().at(0), "retrieve_iter proj /repo 2500 reader deep");
}

TEST_F(EngineReader, ClientGoneDuringRetrievalIsCancelledBeforeAnyStart) {
  reader_answers("x");
  CancelEvent cancel{false};
  // The hang-up comes while retrieval runs, and a usable context is still returned. The flag must
  // therefore be tested between retrieval and the start of the reader.
  engine_->deep_context = [&](const std::string&) {
    cancel = true;
    return Json(kContext);
  };
  AskOptions options;
  // The options hold a pointer to the flag, so a later change of the flag is seen by an ask under
  // way, and the flag has to outlive that ask.
  options.cancel = &cancel;
  EXPECT_EQ(ask(options), (Json{{"error", "cancelled"}}));
  EXPECT_EQ(machine_->spawns.load(), 0);
}

TEST_F(EngineReader, GivenCompleterReplacesTheReader) {
  engine_->deep_context = [](const std::string&) { return Json{{"block", "caf\u00e9"}}; };
  CancelEvent cancel{false};
  std::string prompt;
  AskOptions options;
  options.cancel = &cancel;
  options.include_context = true;
  options.complete = [&](const std::string& p) {
    prompt = p;
    cancel = true;  // tested only after retrieval
    return std::optional<std::string>(" \n the answer\n ");
  };
  const Json reply = ask(options);
  // café is four code points, though five bytes in UTF-8, hence the 4. The blanks and newlines
  // around the answer are trimmed off.
  EXPECT_EQ(reply.dump(), R"({"answer":"the answer","ctx_chars":4,"context":"café"})");
  EXPECT_EQ(prompt, answerer::build_prompt("caf\u00e9", "how do we deploy?",
                                           answerer::default_framing()));
  // A given completer leaves the reader's state alone: the busy count is 0, and the time of last
  // use is still NaN, which needs isnan because NaN does not equal itself.
  EXPECT_EQ(engine_->_reader_busy.load(), 0);
  EXPECT_TRUE(std::isnan(engine_->_reader_last_use.load()));
  EXPECT_EQ(machine_->spawns.load(), 0);

  // A completer that gives nothing yields an empty answer and no error, unlike a failed completion
  // of the engine's own reader.
  options.complete = [](const std::string&) { return std::optional<std::string>(); };
  options.include_context = false;
  // The first completer left the flag set; without this reset the ask would end as cancelled after
  // retrieval.
  cancel = false;
  EXPECT_EQ(ask(options), (Json{{"answer", ""}, {"ctx_chars", 4}}));
}

TEST_F(EngineReader, FramingGivenOrDefault) {
  std::string prompt;
  AskOptions options;
  options.complete = [&](const std::string& p) {
    prompt = p;
    return std::optional<std::string>("ok");
  };
  // An empty framing counts as none given, so the default is used and the prompt does not go out
  // without instructions.
  options.framing = "";
  ask(options);
  EXPECT_EQ(prompt, answerer::build_prompt(kContext, "how do we deploy?", answerer::default_framing()));
  options.framing = std::string(answerer::TRAJECTORY_FRAMING);
  ask(options);
  EXPECT_EQ(prompt, answerer::build_prompt(kContext, "how do we deploy?", answerer::TRAJECTORY_FRAMING));
}

TEST_F(EngineReader, MissingReaderNamesTheExpectedPath) {
  const std::string tail = " \u2014 set TALVOREEN_READER_GGUF or run talvoreen-memory setup";
  // With no model configured, the hint names the default place by a placeholder and not by the
  // real directory. Once the variable is set, the hint gives the configured path.
  EXPECT_EQ(ask(), (Json{{"error", "reader-model-missing"},
                         {"hint", "no reader model at <models-root>/reader/model.gguf" + tail}}));
  // Now the model file exists, but the variable for the server program is removed. That gives the
  // same error, with the configured file in the hint.
  reader_answers("x");
  env_.unset("TALVOREEN_LLM_BIN");
  EXPECT_EQ(ask(), (Json{{"error", "reader-model-missing"},
                         {"hint", "no reader model at " + reader_gguf_ + tail}}));
  env_.set("TALVOREEN_LLM_BIN", "sh");  // on PATH, but no path
  EXPECT_EQ(ask()["error"], "reader-model-missing");
  EXPECT_EQ(machine_->spawns.load(), 0);
}

// A question the reader never answers served nobody: the memories its context showed get no use,
// no co-retrieval line and no place in the ring of injections. An answer records them.
TEST_F(EngineReader, OnlyAnAnsweredQuestionRecordsTheUseOfItsMemories) {
  engine_->deep_context = nullptr;  // the engine's own retrieval
  const std::string root = tmp_.path("proj");
  const std::string dir = fact_vault::project_memory_dir(root);
  WordEmbedder words({"deploy", "ship", "release"});
  engine_->_embedder.store(std::make_shared<const Embedder>(words.callable()));
  engine_->_embed_lane->set_seconds_per_unit(0.0);
  // Two entries that share deploy are needed, since a co-retrieval line ties together memories
  // that were shown at the same time.
  for (const char* text : {"The deploy runs make ship", "The release is tagged before the deploy"}) {
    std::vector<Json> c = {Json{{"text", text}}};
    ASSERT_EQ(engine_->ingest_candidates("proj", root, c)["added"], 1);
  }
  const std::vector<std::string> records = {"uses.jsonl", "assoc.jsonl", "injected-recent.jsonl"};
  const auto bytes = [&] {
    std::vector<std::string> out;
    for (const std::string& name : records) out.push_back(files::read_all(files::join(dir, name)).data);
    return out;
  };
  // The state is taken after storing, so whatever the ingestion itself writes to these files is
  // not mistaken for a use.
  const auto before = bytes();
  EXPECT_EQ(engine_->ask("proj", root, "how do we deploy and ship?")["error"], "reader-model-missing");
  EXPECT_EQ(bytes(), before);

  AskOptions answered;
  // The completer takes the place of the missing reader, so the two asks differ only in whether an
  // answer comes.
  answered.complete = [](const std::string&) { return std::optional<std::string>("make ship"); };
  EXPECT_EQ(engine_->ask("proj", root, "how do we deploy and ship?", answered)["answer"], "make ship");
  const auto after = bytes();
  for (size_t i = 0; i < records.size(); ++i) EXPECT_NE(after[i], before[i]) << records[i];
}

TEST_F(EngineReader, RefusedReaderLogsEveryTimeAndStopsNothing) {
  env_.set("TALVOREEN_EXTRACTOR_GGUF", extractor_gguf_);
  // The extractor is started first so that there is a running model to lose: after both refusals
  // it must still be warm and not paused.
  ASSERT_TRUE(engine_->_extractor_url(true));
  machine_->advance(1000.0);
  reader_answers("x");
  const std::string reason = "reader skipped: needs ~4.1 GB free (model + headroom)";
  machine_->refuse(reason, 2);
  StderrCapture err;
  // The model is there: the reply says why it was not loaded.
  EXPECT_EQ(ask(), (Json{{"error", "reader-failed"}, {"hint", reason}}));
  EXPECT_EQ(ask(), (Json{{"error", "reader-failed"}, {"hint", reason}}));
  // A refusal is not treated like a failed start: no waiting time follows, so the second ask gets
  // the same plain reason and writes its own line to the log.
  EXPECT_EQ(count_of(err.take(), "talvoreen-memory: " + reason + "\n"), 2u);
  EXPECT_TRUE(engine_->_extractor_warm());
  EXPECT_TRUE(machine_->paused().empty());
}

// A reader model that is there but does not start is no missing model: the reply gives the
// start's failure, and the start is not tried again at every question.
TEST_F(EngineReader, FailedStartIsReportedWithWhyAndBacksOff) {
  reader_answers("x");
  // The server process runs but does not report that it is ready, so the start ends by the timeout
  // of 0.3 s.
  env_.set("STANDIN_NEVER_HEALTHY", "1");
  machine_->spawn_timeout = 0.3;
  StderrCapture err;
  const std::string failed = "reader server failed to start: not ready within 0.3 s";
  const Json first = ask();
  EXPECT_EQ(first["error"], "reader-failed");
  EXPECT_TRUE(first.value("hint", "").starts_with(failed)) << first;
  // The failure is followed by a wait of 120 s. After 60 s the reply repeats the reason with 60 s
  // to go and starts nothing; after another 60 s the second start is made.
  machine_->advance(60.0);
  const Json during = ask();
  EXPECT_EQ(during["error"], "reader-failed");
  EXPECT_EQ(during.value("hint", ""), first.value("hint", "") + " (next try in 60 s)");
  EXPECT_EQ(machine_->spawns.load(), 1);
  machine_->advance(60.0);
  EXPECT_EQ(ask()["error"], "reader-failed");
  EXPECT_EQ(machine_->spawns.load(), 2);
  // The ask during the wait writes no line, so three questions leave two lines, one for each real
  // start.
  EXPECT_EQ(count_of(err.take(), "talvoreen-memory: " + failed), 2u);
}

// What a reader model file that exists but cannot be served answers, by cause.
TEST_F(EngineReader, AModelThatIsThereButCannotServeAnswersReaderFailed) {
  struct Case {
    const char* cause;
    std::function<void()> arrange;
    std::string hint_has;
  };
  const std::vector<Case> cases = {
      {"not a model", [&] { ASSERT_TRUE(files::write_whole(reader_gguf_, "{\"not\": \"gguf\"}\n")); },
       "reader server failed to start: exit status 1 \u2014 "},
      {"shutting down", [&] { model_runtime::_SPAWNED_PROCS.close(0.0); },
       "the memory daemon is shutting down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    // A new engine for each case forgets the failed start of the case before, whose waiting time
    // would otherwise hide this cause.
    engine_ = std::make_unique<TestEngine>(std::nullopt, seams_for(machine_));
    engine_->deep_context = [](const std::string&) { return Json(kContext); };
    reader_answers("x");
    // This has to follow reader_answers, because the first case overwrites the script that it has
    // just written.
    c.arrange();
    StderrCapture err;
    const Json reply = ask();
    // The process registry does not belong to the engine, so it is opened again right after the
    // ask, ahead of the checks; left closed, it would refuse the starts of later tests.
    model_runtime::_SPAWNED_PROCS._reopen();
    err.take();
    EXPECT_EQ(reply["error"], "reader-failed") << reply;
    EXPECT_NE(reply.value("hint", "").find(c.hint_has), std::string::npos) << reply;
  }
  // Both engines share one machine, so the count covers both cases: the file that is not a model
  // costs one start, and the shutdown adds none.
  EXPECT_EQ(machine_->spawns.load(), 1) << "no start while the daemon shuts down";
}

TEST_F(EngineReader, HangUpDuringTheStartLetsTheStartFinish) {
  reader_answers("x");
  // The start is held until the client has hung up.
  machine_->hold_spawns = true;
  CancelEvent cancel{false};
  std::thread client([&] {
    eventually([&] { return machine_->spawns.load() > 0; }, 60);
    // The flag is set before the hold is released, so the start cannot finish ahead of the
    // hang-up.
    cancel = true;
    machine_->hold_spawns = false;
  });
  AskOptions options;
  options.cancel = &cancel;
  EXPECT_EQ(ask(options), (Json{{"error", "cancelled"}}));
  client.join();
  // The client is gone, but the loaded server is kept and still runs, so the work of the start is
  // not lost to a later question.
  const auto reader = engine_->_reader.load();
  ASSERT_TRUE(reader);
  EXPECT_TRUE(reader->proc->running());
  EXPECT_EQ(engine_->_reader_busy.load(), 0);
}

TEST_F(EngineReader, AnswersFromItsServerStartedOnceOnDemand) {
  reader_answers("  make ship \n");
  EXPECT_EQ(ask(), (Json{{"answer", "make ship"}, {"ctx_chars", text::length(kContext)}}));
  // The clock moves between the two asks so that the last-use check below can tell them apart: had
  // only the first ask set the time, it would be 5 s behind.
  machine_->advance(5.0);
  EXPECT_EQ(ask()["answer"], "make ship");
  EXPECT_EQ(machine_->spawns.load(), 1);
  const auto argv = starts().at(0)["argv"].get<std::vector<std::string>>();
  // The thread count depends on the cores of the machine that runs the test, so it is computed and
  // not written as a number.
  const std::string threads =
      std::to_string(model_runtime::_server_threads("reader", model_runtime::available_cores()));
  // Only the last four arguments are compared, which leaves the ones before them free to change.
  EXPECT_EQ(std::vector<std::string>(argv.end() - 4, argv.end()),
            (std::vector<std::string>{"-c", "32768", "-t", threads}));
  EXPECT_EQ(engine_->_reader_last_use.load(), machine_->now.load());
  EXPECT_EQ(engine_->_reader_busy.load(), 0);
}

TEST_F(EngineReader, DeadReaderIsReplacedSilently) {
  reader_answers("ok");
  ASSERT_EQ(ask()["answer"], "ok");
  const auto first = engine_->_reader.load();
  first->proc->kill();
  // A killed process takes a moment to end. Without this wait the next ask could still find it
  // running and use it.
  ASSERT_TRUE(eventually([&] { return !first->proc->running(); }));
  StderrCapture err;
  // The clock has not moved since the first answer, so the death of a server that had started well
  // brings no waiting time as a failed start does.
  EXPECT_EQ(ask()["answer"], "ok");
  EXPECT_EQ(err.take(), "");
  EXPECT_EQ(machine_->spawns.load(), 2);
}

TEST_F(EngineReader, HangUpDuringTheAnswerAbortsIt) {
  reader_answers("late");
  // The answer would take ten minutes, as long as ask waits: only the abort can end it sooner.
  env_.set("STANDIN_REPLY_DELAY_MS", "600000");
  CancelEvent cancel{false};
  AskOptions options;
  options.cancel = &cancel;
  // The comparison adds 1 for a chat request and 0 for other paths, so requests made while the
  // server starts do not count as an answer under way.
  auto chats = [&] {
    size_t n = 0;
    for (const Json& r : log_events(log_, "request")) n += r["path"] == "/v1/chat/completions";
    return n;
  };
  // The main thread is blocked inside ask until the answer ends, so the hang-up has to come from
  // another thread.
  std::thread client([&] {
    eventually([&] { return chats() == 1; }, 60);  // the reader is generating
    cancel = true;
  });
  const Json reply = ask(options);
  client.join();
  EXPECT_EQ(reply, (Json{{"error", "cancelled"}}));
  EXPECT_EQ(engine_->_reader_busy.load(), 0);
}

TEST_F(EngineReader, FailedCompletionIsReportedNotAnsweredEmpty) {
  reader_answers("never");
  env_.set("STANDIN_HTTP_STATUS", "500");
  // The hint speaks of a missing answer and not of a failed start: the server came up, and only
  // the completion failed.
  const Json failed{{"error", "reader-failed"}, {"hint", "the reader model gave no answer"}};
  EXPECT_EQ(ask(), failed);
  EXPECT_EQ(engine_->_reader_busy.load(), 0);
}

TEST_F(EngineReader, ReaderDyingMidAnswerIsAFailure) {
  reader_answers("never");
  // The answer would come long after the test has ended: only the kill ends the completion.
  env_.set("STANDIN_REPLY_DELAY_MS", "600000");
  std::thread killer([&] {
    // The next line uses the reader without a null test, so it relies on _reader being set by the
    // time the busy count is above 0.
    eventually([&] { return engine_->_reader_busy.load() > 0; }, 60);
    engine_->_reader.load()->proc->kill();
  });
  EXPECT_EQ(ask()["error"], "reader-failed");
  killer.join();
}

TEST_F(EngineReader, OverlappingQuestionsKeepTheReaderBusyUntilTheLastEnds) {
  reader_answers("ok");
  // No answer comes by itself: each question ends when its client hangs up.
  env_.set("STANDIN_REPLY_DELAY_MS", "600000");
  auto busy = [&] { return engine_->_reader_busy.load(); };
  CancelEvent first_gone{false}, second_gone{false};
  auto asking = [&](const CancelEvent& gone) {
    AskOptions options;
    options.cancel = &gone;
    // The thread takes its own copy of the options, since the local ones end with this call. The
    // copy still points at the flag in the test's body, which lives until both threads are joined.
    return std::thread([this, options] { ask(options); });
  };
  std::thread first = asking(first_gone);
  // Waiting for each count before going on fixes the order, so 1 and then 2 cannot be missed or
  // mixed up.
  EXPECT_TRUE(eventually([&] { return busy() == 1; }, 60));
  std::thread second = asking(second_gone);
  EXPECT_TRUE(eventually([&] { return busy() == 2; }, 60));
  first_gone = true;
  first.join();
  EXPECT_EQ(busy(), 1);
  machine_->advance(10000.0);
  // Counted from the end of the first question, the reader would have been idle for 10000 s by
  // now. The question still open must keep it loaded.
  engine_->_unload_models_if_idle();
  EXPECT_TRUE(engine_->_reader.load());
  second_gone = true;
  second.join();
  EXPECT_EQ(busy(), 0);
  engine_->_unload_models_if_idle();  // the idle span counts from the end of the last answer
  EXPECT_TRUE(engine_->_reader.load());
}

TEST_F(EngineReader, TwoQuestionsAtOnceStartOneServer) {
  reader_answers("ok");
  // The slow load keeps the first start open long enough for the second question to arrive during
  // it; that question has to wait for the same server and not start its own.
  env_.set("STANDIN_LOAD_DELAY_MS", "300");
  std::vector<Json> replies(2);
  // Each thread writes its own element of a vector that already has its full size, so the replies
  // need no lock.
  std::thread a([&] { replies[0] = ask(); });
  std::thread b([&] { replies[1] = ask(); });
  a.join();
  b.join();
  EXPECT_EQ(replies[0]["answer"], "ok");
  EXPECT_EQ(replies[1]["answer"], "ok");
  EXPECT_EQ(machine_->spawns.load(), 1);
}

}  // namespace
}  // namespace talvoreen::daemon
