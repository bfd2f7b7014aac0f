// The recall_daemon program as a real child process: its command line, requests over the real
// endpoint, the ways it ends, its model servers, and clients that misbehave or come in numbers.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "server/daemon_process.hpp"
#include "support/child_process.hpp"
#include "support/readme_listing.hpp"

namespace talvoreen::daemon {
namespace {

using namespace test_support;

// ---- the command line ----

struct EntryCase {
  std::optional<std::string> env_sock;
  std::vector<std::string> args;
};

TEST(ProgramEntry, WithoutAnEndpointItPrintsUsageAndEndsWithStatusTwo) {
  ScopedEnv env;
  env.unset_prefixed("TALVOREEN_");
  for (const EntryCase& c : std::vector<EntryCase>{{std::nullopt, {}}, {"", {}},
                                                  {std::nullopt, {""}}, {"", {""}}}) {
    process::RunOptions opts;
    if (c.env_sock) opts.env.emplace_back("TALVOREEN_MEMORY_SOCK", *c.env_sock);
    std::vector<std::string> argv{daemon_program()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    opts.timeout = 20;
    const process::RunResult r = process::run(argv, opts);
    EXPECT_EQ(r.status.code, 2);
    EXPECT_EQ(r.err, "usage: recall_daemon <socket-path>\n");
  }
}

// A socket path the system cannot take says what to do about it, in one line, and no daemon runs.
TEST(ProgramEntry, AnEndpointPathTooLongSaysToSetAShorterOne) {
  ScopedEnv env;
  env.unset_prefixed("TALVOREEN_");
  const ScopedTempDir dir("entry");
  const std::string sock = dir.path(std::string(120, 's') + ".sock");
  process::RunOptions opts;
  opts.timeout = 60;
  const process::RunResult r = process::run({daemon_program(), sock}, opts);
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.err, "talvoreen-memory: AF_UNIX path too long: " + sock +
                       " (a socket path holds at most 107 bytes: set TALVOREEN_MEMORY_SOCK to a "
                       "shorter path, for every program of the memory)\n");
}

// An endpoint the daemon cannot make says why and what to do, in one line, and no daemon runs.
TEST(ProgramEntry, AnEndpointThatCannotBeMadeSaysWhyAndWhatToDo) {
  ScopedEnv env;
  env.unset_prefixed("TALVOREEN_");
  const ScopedTempDir dir("entry");
  ASSERT_TRUE(files::write_whole(dir.path("a-file"), "x"));
  struct Case {
    std::string sock;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"/proc/m.sock", "cannot make the endpoint's lock file /proc/m.sock.lock (No such file or directory): the "
                       "endpoint's folder must be one where this user can make files; give another endpoint path, "
                       "or set TALVOREEN_MEMORY_SOCK"},
      {dir.path("a-file/m.sock"), "cannot make the endpoint's folder " + dir.path("a-file") +
                                      " (a file, not a folder, stands on that path): give another endpoint path, "
                                      "or set TALVOREEN_MEMORY_SOCK"},
  };
  for (const Case& c : cases) {
    process::RunOptions opts;
    opts.timeout = 60;
    const process::RunResult r = process::run({daemon_program(), c.sock}, opts);
    EXPECT_EQ(r.status.code, 1) << c.sock;
    EXPECT_EQ(r.err, "talvoreen-memory: " + c.err + "\n");
  }
}

// An argument that starts with "-" is an option, never an endpoint: before, "--help" started a
// daemon on a socket named "--help" in the working folder.
TEST(ProgramEntry, AnOptionIsNoEndpoint) {
  ScopedEnv env;
  env.unset_prefixed("TALVOREEN_");
  const ScopedTempDir cwd("entry");
  const std::string usage = "usage: recall_daemon <socket-path>\n";
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> env_sock;
    int code;
    std::string out;
    std::string err;
  };
  // The help: the usage line, then what the daemon reads from its environment.
  const std::string help = process::run({daemon_program(), "--help"}).out;
  EXPECT_TRUE(help.starts_with(usage)) << help;
  for (const char* name : {"TALVOREEN_MEMORY_SOCK", "TALVOREEN_DATA_DIR", "TALVOREEN_NO_PARENT_WATCH",
                           "TALVOREEN_LLM_BIN", "TALVOREEN_EMBED_GGUF", "TALVOREEN_RERANK_GGUF",
                           "TALVOREEN_EXTRACTOR_GGUF", "TALVOREEN_READER_GGUF", "TALVOREEN_LLM_THREADS"}) {
    EXPECT_NE(help.find(name), std::string::npos) << name;
  }
  const std::vector<Case> cases{
      {{"--help"}, std::nullopt, 0, help, ""},
      {{"--help"}, cwd.path("env.sock"), 0, help, ""},
      {{"-h"}, std::nullopt, 0, help, ""},
      {{"--version"}, std::nullopt, 0, "recall_daemon 0.1.0\n", ""},
      {{"-"}, std::nullopt, 2, "", "recall_daemon: unknown option: - (see --help)\n"},
      {{"--sock=x", "y"}, cwd.path("env.sock"), 2, "",
       "recall_daemon: unknown option: --sock=x (see --help)\n"},
      // One endpoint is all it serves: a second path is refused, not dropped.
      {{cwd.path("a.sock"), cwd.path("b.sock")}, std::nullopt, 2, "",
       "recall_daemon: unexpected argument: " + cwd.path("b.sock") + " (see --help)\n"},
      {{"a.sock", "b.sock"}, cwd.path("env.sock"), 2, "",
       "recall_daemon: unexpected argument: b.sock (see --help)\n"},
  };
  for (const Case& c : cases) {
    process::RunOptions opts;
    opts.cwd = cwd.path();
    opts.timeout = 20;
    if (c.env_sock) opts.env.emplace_back("TALVOREEN_MEMORY_SOCK", *c.env_sock);
    std::vector<std::string> argv{daemon_program()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const process::RunResult r = process::run(argv, opts);
    EXPECT_EQ(r.status.code, c.code) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path())) << "no endpoint was opened";
}

class EntryTest : public DaemonTest {};

TEST_F(EntryTest, TheEnvironmentEndpointWinsOverTheArgument) {
  const std::string other = tmp_.path("other.sock");
  DaemonProcess d(sock_, log_, {other}, {{"TALVOREEN_MEMORY_SOCK", sock_}});
  ASSERT_TRUE(d.wait_listening()) << d.log();
  EXPECT_EQ(d.log(), "talvoreen-memory: listening on " + sock_ + "\n");
  EXPECT_FALSE(files::exists(other));
  EXPECT_EQ(request(sock_, {{"op", "ping"}})["ok"], true);
}

// The daemon starts itself again to set up its heap; it must still be found by its name.
TEST_F(EntryTest, TheRunningDaemonKeepsItsName) {
  DaemonProcess d(sock_, log_);
  ASSERT_TRUE(d.wait_listening()) << d.log();
  const std::string comm = "/proc/" + std::to_string(d.pid()) + "/comm";
  EXPECT_EQ(files::read_all(comm).data, "recall_daemon\n");
}

TEST_F(EntryTest, ABadExtractionParallelismStopsTheStart) {
  DaemonProcess d(sock_, log_, {}, {{"TALVOREEN_EXTRACT_PARALLEL", "many"}});
  const auto status = d.ended();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 1);
  EXPECT_NE(d.log().find("TALVOREEN_EXTRACT_PARALLEL"), std::string::npos) << d.log();
  EXPECT_FALSE(files::exists(sock_));
}

TEST_F(EntryTest, AnEndpointThatCannotBeOpenedEndsWithStatusOne) {
  std::ofstream(tmp_.path("file")) << "x";
  DaemonProcess d(tmp_.path("file/m.sock"), log_);
  const auto status = d.ended();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 1);
  EXPECT_EQ(d.log().find("listening on"), std::string::npos);
}

// ---- requests over the endpoint ----

TEST_F(DaemonTest, PingAnswersWithTheStatusRecord) {
  auto d = start();
  const Json reply = request(sock_, {{"op", "ping"}});
  EXPECT_EQ(keys_of(reply), (std::vector<std::string>{"ok", "status", "embedder", "reranker"}));
  EXPECT_EQ(keys_of(reply["status"]).front(), "online");
  EXPECT_EQ(reply["status"]["disabled"], false);
}

TEST_F(DaemonTest, RequestLinesInEveryFormGetOneReplyLine) {
  auto d = start();
  struct Case {
    std::string bytes;
    bool close_sending;
    std::string reply;
  };
  const std::vector<Case> cases{
      {"{\"op\": \"nope\"}\n", false, "{\"error\": \"unknown op: nope\"}\n"},
      {"{\"op\": \"nope\"}", true, "{\"error\": \"unknown op: nope\"}\n"},
      {"  {\"op\": \"nope\"}  \r\n", false, "{\"error\": \"unknown op: nope\"}\n"},
      {"\n", false, "{\"error\": \"unknown op: None\"}\n"},
      {"", true, "{\"error\": \"unknown op: None\"}\n"},
      {"{\"op\": \"PING\"}\n", false, "{\"error\": \"unknown op: PING\"}\n"},
      {"{\"op\": \"caf\xc3\xa9\"}\n", false, "{\"error\": \"unknown op: caf\xc3\xa9\"}\n"},
      {"[1, 2]\n", false, "{\"error\": \"the request must be a JSON object\"}\n"},
      {"{\"op\": \"a\"}{\"op\": \"b\"}\n", false, "{\"error\": \"the request is not one JSON value\"}\n"},
      {"{\"op\": \"nope\"\n", false, "{\"error\": \"the request is not one JSON value\"}\n"},
      {"\xc3{}\n", false, "{\"error\": \"the request is not valid UTF-8\"}\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(round_trip(sock_, c.bytes, c.close_sending), c.reply) << c.bytes;
  }
  EXPECT_EQ(request(sock_, {{"op", "ping"}})["ok"], true) << "the daemon is still up";
}

// A client that writes its whole over-long request before it reads gets the error reply, not a
// reset: the daemon reads and drops the rest of the line, or answers and closes before it has
// read it all, when the client's sending fails and the answer waits for it all the same.
TEST_F(DaemonTest, AnOverLongLineSentInOneGoGetsAClearError) {
  auto d = start();
  for (const bool close_sending : {false, true}) {
    ipc::Socket s = ipc::connect(sock_, 20.0);
    s.set_timeout(60.0);
    // The whole line fits in the socket's buffer where the system lets it (root may enlarge it),
    // so the daemon never waits for a client that a loaded machine does not run for a while.
    const int buffer = 8 << 20;
    if (::setsockopt(s.fd(), SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer) != 0) {
      std::printf("note: the sending buffer stays as the system sets it (%s)\n", std::strerror(errno));
    }
    std::thread sender([&] {
      try {
        s.send_all(std::string(6'000'000, 'a') + "\n");
        if (close_sending) s.shutdown_write();
      } catch (const ipc::OsError&) {
        // Read no further by the daemon, which answers all the same.
      }
    });
    std::string reply;
    for (std::string c = s.recv(65536); !c.empty(); c = s.recv(65536)) reply += c;
    sender.join();
    EXPECT_EQ(reply, "{\"error\": \"the request is longer than 4000000 bytes\"}\n");
  }
  EXPECT_EQ(request(sock_, {{"op", "ping"}})["ok"], true);
}

// A client that never stops sending is not read for ever: the daemon gives up after a bounded
// amount and the connection ends.
TEST_F(DaemonTest, AnEndlessRequestEndsTheConnection) {
  auto d = start();
  ipc::Socket s = ipc::connect(sock_, 20.0);
  std::atomic<bool> sending{true};
  std::thread sender([fd = s.fd(), &sending] {
    const std::string block(1 << 20, 'a');
    while (::send(fd, block.data(), block.size(), MSG_NOSIGNAL) >= 0) {
    }
    sending = false;
  });
  sender.join();
  EXPECT_FALSE(sending);
  EXPECT_EQ(request(sock_, {{"op", "ping"}})["ok"], true);
}

TEST_F(DaemonTest, AClientThatSendsNothingGetsATimeoutError) {
  auto d = start();
  ipc::Socket s = ipc::connect(sock_, 20.0);
  std::string reply;
  for (std::string c = s.recv(65536); !c.empty(); c = s.recv(65536)) reply += c;
  EXPECT_EQ(reply, "{\"error\": \"timed out\"}\n");
}

TEST_F(DaemonTest, GatedOpsWaitForTheMasterSwitch) {
  const std::string flag = data_ + "/memory-disabled";
  auto d = start();
  const std::string gate =
      "{\"error\": \"memory-disabled\", \"paused\": true, \"block\": \"\", \"entries\": []}\n";
  files::make_dirs(flag);
  EXPECT_EQ(round_trip(sock_, "{\"op\": \"retrieve\", \"query\": \"q\"}\n"), gate);
  const Json ping = request(sock_, {{"op", "ping"}});
  EXPECT_EQ(ping["ok"], true);
  EXPECT_EQ(ping["status"]["disabled"], true);
  std::filesystem::remove(flag);
  EXPECT_EQ(round_trip(sock_, "{\"op\": \"retrieve\"}\n"),
            "{\"error\": \"models-offline\", \"unavailable\": true, \"block\": \"\"}\n");
}

TEST_F(DaemonTest, ManyClientsAtOnceEachGetTheirReply) {
  auto d = start();
  constexpr int kClients = 48;
  constexpr int kEach = 10;
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      for (int j = 0; j < kEach; ++j) {
        const std::string op = "op-" + std::to_string(i) + "-" + std::to_string(j);
        try {
          if (request(sock_, {{"op", op}}) == Json{{"error", "unknown op: " + op}}) ++ok;
        } catch (const std::exception&) {
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok, kClients * kEach);
}

TEST_F(DaemonTest, AnotherUsersConnectionIsClosedUnanswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  auto d = start();
  // Open the door on purpose, so only the daemon's peer check stands in the way.
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(sock_.c_str(), 0666), 0);
  talvoreen::testing::ChildProcess other([this] {
    if (::setuid(65534) != 0) return 2;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, sock_.c_str(), sock_.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return 3;
    const char line[] = "{\"op\": \"ping\"}\n";
    // The daemon may have closed the connection already: then the send fails, which is fine.
    ::send(fd, line, sizeof(line) - 1, MSG_NOSIGNAL);
    char buf[64];
    return ::read(fd, buf, sizeof(buf)) > 0 ? 1 : 0;  // 0: closed without a reply
  });
  EXPECT_EQ(other.exit_code(), 0);
  EXPECT_EQ(request(sock_, {{"op", "ping"}})["ok"], true);
}

// The daemon starts its rerank server after its embedder without being asked: only pings here.
TEST_F(DaemonTest, TheRerankServerStartsAfterTheEmbedderWithoutARequest) {
  auto d = start(with_models());
  EXPECT_TRUE(eventually([&] { return request(sock_, {{"op", "ping"}}).value("reranker", false); }, 120)) << d->log();
  EXPECT_TRUE(request(sock_, {{"op", "ping"}}).value("embedder", false));
}

// ---- ways out ----

class SignalTest : public DaemonTest, public ::testing::WithParamInterface<int> {};

TEST_P(SignalTest, EndsWithStatusZeroAfterStoppingItsModelsAndRemovingTheEndpoint) {
  auto d = start(with_models());
  ASSERT_TRUE(eventually([&] { return request(sock_, {{"op", "ping"}})["status"]["online"] == true; }));
  const std::vector<pid_t> models = children_of(d->pid());
  ASSERT_FALSE(models.empty());
  ::kill(d->pid(), GetParam());
  const auto status = d->ended();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  EXPECT_EQ(status->signal, 0);
  EXPECT_FALSE(files::exists(sock_));
  for (const pid_t pid : models) EXPECT_TRUE(eventually([&] { return process_gone(pid); })) << pid;
}

INSTANTIATE_TEST_SUITE_P(TermAndInt, SignalTest, ::testing::Values(SIGTERM, SIGINT));

TEST_F(DaemonTest, TheShutdownOpRepliesThenEnds) {
  auto d = start();
  EXPECT_EQ(round_trip(sock_, "{\"op\": \"shutdown\"}\n"), "{\"ok\": true, \"shutdown\": true}\n");
  const auto status = d->ended();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  EXPECT_FALSE(files::exists(sock_));
}

// Makes this process the adopter of orphaned descendants for the scope, so a test can see them.
class Subreaper {
 public:
  Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// The pid a shell wrote to `file`, once the whole line is there.
pid_t pid_in(const std::string& file) {
  pid_t pid = -1;
  eventually([&] {
    const std::string text = files::read_all(file).data;
    if (text.empty() || text.back() != '\n') return false;
    pid = static_cast<pid_t>(std::stol(text));
    return true;
  });
  return pid;
}

// A shell that starts the daemon in the background and waits; killing the shell leaves the
// daemon to this process.
struct ShellParent {
  std::shared_ptr<process::Child> shell;
  pid_t daemon = -1;
};

ShellParent start_under_a_shell(const std::string& sock, const std::string& log,
                                const std::string& pidfile, const process::EnvOverrides& env) {
  process::SpawnOptions opts;
  opts.env = env;
  auto r = process::spawn({"/bin/sh", "-c", "\"$0\" \"$1\" 2>>\"$2\" & echo $! > \"$3\"; exec sleep 60",
                           daemon_program(), sock, log, pidfile},
                          opts);
  if (!r) return {};
  return {r.child, pid_in(pidfile)};
}

bool logged(const std::string& log, const std::string& what) {
  return files::read_all(log).data.find(what) != std::string::npos;
}

TEST_F(DaemonTest, WhenItsParentDiesItEndsWithStatusZeroAndLeavesTheEndpoint) {
  Subreaper adopter;  // the daemon's new parent is this process, not process 1
  const ShellParent p = start_under_a_shell(sock_, log_, tmp_.path("pid"), {});
  const pid_t daemon = p.daemon;
  ASSERT_GT(daemon, 0);
  ASSERT_TRUE(eventually([&] { return logged(log_, "listening on"); }));
  p.shell->kill();
  p.shell->wait();
  const auto status = reap_within(daemon, 15);
  ASSERT_TRUE(status) << "the daemon outlived its parent";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_TRUE(files::exists(sock_));
}

TEST_F(DaemonTest, TheParentWatchCanBeSwitchedOff) {
  Subreaper adopter;
  const ShellParent p =
      start_under_a_shell(sock_, log_, tmp_.path("pid"), {{"TALVOREEN_NO_PARENT_WATCH", "0"}});
  const pid_t daemon = p.daemon;
  ASSERT_GT(daemon, 0);
  ASSERT_TRUE(eventually([&] { return logged(log_, "listening on"); }));
  p.shell->kill();
  p.shell->wait();
  EXPECT_FALSE(reap_within(daemon, 3)) << "it ended without its parent watch";
  EXPECT_EQ(request(sock_, {{"op", "ping"}})["ok"], true);
  ::kill(daemon, SIGTERM);
  const auto status = reap_within(daemon, 15);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

// The README's start in the background, run as printed by a shell in a home where nothing of the
// memory exists yet: the daemon answers on the default endpoint and logs to the file.
TEST_F(DaemonTest, TheReadmesBackgroundStartWorksInAFreshHome) {
  const std::string home = tmp_.path("home");
  ASSERT_TRUE(files::make_dirs(home));
  const std::string commands =
      talvoreen::testing::readme_listing("so the first line makes its folder):\n\n");
  ASSERT_NE(commands.find("setsid -f recall_daemon"), std::string::npos) << commands;
  process::RunOptions opts;
  opts.timeout = 60;
  const process::RunResult ran = process::run(
      {"/usr/bin/env", "-i", "HOME=" + home, "PATH=" + binary_dir() + ":/usr/bin:/bin", "bash",
       "-c", commands},
      opts);
  ASSERT_EQ(ran.status.code, 0) << ran.out << ran.err;
  const std::string root = home + "/.local/share/talvoreen";
  const std::string sock = root + "/memory.sock";
  const auto answers = [&] {
    try {
      return json::get(request(sock, {{"op", "ping"}}), "ok") == true;
    } catch (const std::exception&) {
      return false;  // not listening yet
    }
  };
  ASSERT_TRUE(eventually(answers)) << files::read_all(root + "/daemon.log").data;
  EXPECT_TRUE(logged(root + "/daemon.log", "talvoreen-memory: listening on " + sock));
  EXPECT_EQ(request(sock, {{"op", "shutdown"}})["ok"], true);
  EXPECT_TRUE(eventually([&] { return !files::exists(sock); }));
}

TEST_F(DaemonTest, OfTwoDaemonsStartedAtOnceOnOnePathExactlyOneListens) {
  DaemonProcess a(sock_, tmp_.path("a.log"));
  DaemonProcess b(sock_, tmp_.path("b.log"));
  ASSERT_TRUE(eventually([&] { return a.listening() || b.listening(); }));
  DaemonProcess& loser = a.listening() ? b : a;
  DaemonProcess& winner = a.listening() ? a : b;
  const auto status = loser.ended();
  ASSERT_TRUE(status) << "both run";
  EXPECT_EQ(status->code, 1);
  EXPECT_NE(loser.log().find("address already in use"), std::string::npos) << loser.log();
  EXPECT_FALSE(loser.listening());
  EXPECT_TRUE(winner.child().running());
  EXPECT_EQ(request(sock_, {{"op", "ping"}})["ok"], true);
}

// ---- its children and the machine's limits ----

TEST_F(DaemonTest, ModelServersStartWithACleanSignalMask) {
  // The daemon blocks SIGTERM and SIGINT in its threads; a model server must not inherit that.
  // The program reads its own masks: a shell's, read by a child of it, may be caught while the
  // shell blocks every signal for a moment to start that child.
  const std::string wrapper = tmp_.path("talvoreen-llm-wrapper");
  const std::string masks = tmp_.path("masks");
  std::ofstream(wrapper) << "#!/bin/sh\nexec grep -E '^Sig(Blk|Ign):' /proc/self/status > \""
                         << masks << "\"\n";
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  process::EnvOverrides env = with_models();
  env[0].second = wrapper;
  auto d = start(env);
  ASSERT_TRUE(eventually([&] { return logged(masks, "SigIgn"); }));
  const std::string text = files::read_all(masks).data;
  EXPECT_EQ(text.substr(0, text.find('\n')), "SigBlk:\t0000000000000000");
  // Signals 1 to 31; the C library keeps its own internal real-time signals out of reach.
  const uint64_t ignored = std::stoull(text.substr(text.find("SigIgn:\t") + 8), nullptr, 16);
  EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << text;
}

TEST_F(DaemonTest, RunningOutOfDescriptorsOnlyHoldsConnectionsBack) {
#ifdef TALVOREEN_SANITIZE_UNDEFINED
  // The vptr check opens a pipe of its own to read the object it checks; with the descriptors
  // gone it reports every checked call as a bad object and stops the daemon.
  GTEST_SKIP() << "the undefined-behaviour checks need descriptors that this test takes away";
#endif
  process::SpawnOptions opts;
  opts.output_path = log_;
  auto r = process::spawn({"/bin/sh", "-c", "ulimit -n 20 && exec \"$0\" \"$1\"", daemon_program(),
                           sock_},
                          opts);
  ASSERT_TRUE(r);
  const ChildGuard guard{r.child};
  ASSERT_TRUE(eventually([&] { return logged(log_, "listening on"); }));
  // Silent clients, one more at a time until the daemon runs out of descriptors: each holds one of
  // its descriptors until its 2 s wait ends, however slowly a loaded machine lets them come.
  std::vector<ipc::Socket> silent;
  ASSERT_TRUE(eventually([&] {
    try {
      silent.push_back(ipc::connect(sock_, 10.0));
    } catch (const std::exception&) {
    }
    return logged(log_, "Too many open files");
  }, 120))
      << files::read_all(log_).data;
  silent.clear();
  EXPECT_TRUE(eventually([&] {
    try {
      return request(sock_, {{"op", "ping"}})["ok"] == true;
    } catch (const std::exception&) {
      return false;
    }
  }));
  EXPECT_TRUE(r.child->running());
}

// Whether a part of the main heap of process `pid` is marked not for huge pages, as the daemon
// marks it when it gives its free heap back; nullopt when the process has no main heap.
std::optional<bool> heap_marked_off_huge_pages(pid_t pid) {
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  bool has_heap = false, in_heap = false;
  for (std::string line; std::getline(smaps, line);) {
    if (line.ends_with("[heap]")) {
      has_heap = in_heap = true;
    } else if (line.starts_with("VmFlags:")) {
      if (in_heap && (line + " ").find(" nh ") != std::string::npos) return true;
      in_heap = false;
    }
  }
  if (!has_heap) return std::nullopt;
  return false;
}

TEST_F(DaemonTest, ABurstOfRequestsIsFollowedByTheHeapGivenBack) {
  auto d = start();
  if (!heap_marked_off_huge_pages(d->pid())) GTEST_SKIP() << "the daemon has no main heap";
  EXPECT_EQ(heap_marked_off_huge_pages(d->pid()), false) << "given back before any request";
  // Clients at once, each with a request of megabytes that the daemon holds whole before any is
  // answered: sent one after another, the lines would reuse each other's blocks and leave no more
  // free than one request does. A client whose line is in waits for the others with blanks, which
  // end no line and keep the daemon's wait for its bytes from running out.
  constexpr int kClients = 8;
  std::atomic<int> sent{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([this, &sent] {
      ipc::Socket s = ipc::connect(sock_, 10.0);
      s.send_all(json::render(Json{{"op", "ping"}, {"pad", std::string(3'000'000, 'p')}}));
      sent.fetch_add(1);
      while (sent.load() < kClients) {
        s.send_all(" ");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      s.send_all("\n");
      std::string reply;
      for (std::string chunk = s.recv(65536); !chunk.empty(); chunk = s.recv(65536)) reply += chunk;
      EXPECT_EQ(json::parse(reply).value_or(nullptr)["ok"], true) << reply.substr(0, 200);
    });
  }
  for (std::thread& t : clients) t.join();
  // Once the daemon has been quiet for a few seconds.
  EXPECT_TRUE(eventually([&] { return heap_marked_off_huge_pages(d->pid()) == true; }, 120.0));
}

}  // namespace
}  // namespace talvoreen::daemon
