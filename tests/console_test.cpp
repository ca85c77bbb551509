// The real program in console mode against the device simulator: the temperature lines, the
// log file, and the log file's failure.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "device_sim.h"

namespace quarno {
namespace {

using namespace std::chrono_literals;
using test::Fd;
using test::Process;
using test::Simulator;
using test::TempDir;

// Group 1 is whatever follows "Temp: ". The pattern is matched against a whole line, so a line
// without the timestamp or with text before it fails.
const std::regex temperatureLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Temp: (.*)$)");

// The temperature texts of the "Temp:" lines, or "<bad line>" for a line of another form.
std::vector<std::string> temperatures(const std::string& text) {
  std::vector<std::string> result;
  for (const auto& line : test::lines(text)) {
    std::smatch match;
    // A line of another form is kept together with its text, not skipped, so it breaks an exact
    // comparison and can be read in the failure message.
    result.push_back(std::regex_match(line, match, temperatureLine) ? match[1].str() : "<bad line> " + line);
  }
  return result;
}

// quarno started in `dir` with standard output and error going to files there.
class Quarno {
 public:
  Quarno(const TempDir& dir, std::vector<std::string> args, std::vector<std::string> argvPrefix = {})
      : dir_(dir) {
    Fd out = test::openForChild(dir / "stdout.txt");
    Fd err = test::openForChild(dir / "stderr.txt");
    // The prefix goes in front of the program, so a wrapper such as unshare or the one from
    // asNobody() becomes the process that is started and runs quarno with the arguments after it.
    std::vector<std::string> argv = std::move(argvPrefix);
    argv.push_back(QUARNO_BIN);
    argv.insert(argv.end(), args.begin(), args.end());
    test::SpawnOptions spawn;
    spawn.workingDir = dir.path();
    spawn.environment = {test::noCloudEnvironment};
    // These are the bare descriptor numbers, so `out` and `err` have to stay open until emplace()
    // below has started the child.
    spawn.stdoutFd = out.get();
    spawn.stderrFd = err.get();
    process.emplace(argv, spawn);
  }
  std::string stderrText() const { return test::readFile(dir_ / "stderr.txt"); }
  std::string stdoutText() const { return test::readFile(dir_ / "stdout.txt"); }

  // Optional because the process can start only in the constructor's body, once the files are open
  // and the spawn options are filled in.
  std::optional<Process> process;

 private:
  // Held by reference: the directory has to outlive this object, so the tests declare it first.
  const TempDir& dir_;
};

TEST(ConsoleMode, VerboseLinesShowTheDevicesAnswer) {
  struct Case {
    // The shown text isn't always the device's: "~G23.0" becomes "23" and "~G1e-5" becomes
    // "1e-05", while "~G23.50" counts as no reading and gives "Err".
    std::string answer, shown;
  } cases[] = {
      {"~G23.5", "23.5"},  {"~G23.0", "23"},   {"~G-4.0", "-4"},   {"~G0.25", "0.25"},
      {"~G1e-5", "1e-05"}, {"~G23.50", "Err"}, {"~G+inf", "+Inf"}, {"~G-INF", "-Inf"},
  };
  // One device and one monitor for each answer, all at the same time.
  std::vector<std::unique_ptr<Simulator>> sims;
  // Each Quarno keeps a reference to its TempDir; behind a unique_ptr the directory stays at its
  // address while the vector grows.
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::unique_ptr<Quarno>> monitors;
  for (const auto& c : cases) {
    sims.push_back(std::make_unique<Simulator>(std::vector<std::string>{"--answer", c.answer}));
    dirs.push_back(std::make_unique<TempDir>());
    monitors.push_back(
        std::make_unique<Quarno>(*dirs.back(), std::vector<std::string>{sims.back()->port(), "-v"}));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The result is ignored on purpose: after a timeout the size check below fails with the
    // answer's name, and the other cases still run.
    test::waitUntil([&] { return test::lines(monitors[i]->stderrText()).size() >= 2; }, 30s);
    monitors[i]->process->stop();
    auto shown = temperatures(monitors[i]->stderrText());
    EXPECT_GE(shown.size(), 2u) << cases[i].answer;
    // The number of heartbeats before the stop isn't fixed, so the expected list repeats the text
    // once per line seen. Two empty lists would be equal, which is why the size is checked too.
    EXPECT_EQ(shown, std::vector<std::string>(shown.size(), cases[i].shown)) << cases[i].answer;
    EXPECT_EQ(monitors[i]->stdoutText(), "");
  }
}

TEST(ConsoleMode, SilentDeviceShowsErrUntilItAnswersAgain) {
  Simulator sim({"--answer", "~G23.5"});
  // Set before quarno starts, so that its first heartbeats already go unanswered; clearControl()
  // later brings back the "~G23.5" given above.
  sim.control("silent");
  TempDir dir;
  Quarno quarno(dir, {sim.port(), "-v"});

  ASSERT_TRUE(test::waitUntil([&] { return temperatures(quarno.stderrText()).size() >= 2; }, 30s));
  sim.clearControl();
  ASSERT_TRUE(test::waitUntil(
      [&] {
        auto shown = temperatures(quarno.stderrText());
        return std::count(shown.begin(), shown.end(), "23.5") >= 2;
      },
      30s));
  quarno.process->stop();

  // A run of "Err", then only good readings.
  auto shown = temperatures(quarno.stderrText());
  auto firstGood = std::find(shown.begin(), shown.end(), "23.5");
  // Counts the lines before the first good one: Err, Err, 23.5, 23.5 gives 2. The device stayed
  // silent until two lines had been seen.
  EXPECT_GE(firstGood - shown.begin(), 2);
  EXPECT_TRUE(std::all_of(shown.begin(), firstGood, [](auto& t) { return t == "Err"; }));
  EXPECT_TRUE(std::all_of(firstGood, shown.end(), [](auto& t) { return t == "23.5"; }));
}

TEST(ConsoleMode, LogSwitchAppendsToTheLogFile) {
  Simulator sim({"--answer", "~G21.5"});
  TempDir dir;
  // The old reading differs from the device's 21.5, so a truncated or overwritten file would show.
  // It also counts in the wait below: three lines are this one and two new ones.
  test::writeFile(dir / "quarno.log", "2020/01/01 00:00:00 Temp: 20\n");
  Quarno quarno(dir, {sim.port(), "-v", "-l"});

  ASSERT_TRUE(
      test::waitUntil([&] { return temperatures(test::readFile(dir / "quarno.log")).size() >= 3; }, 30s));
  quarno.process->stop();

  auto shown = temperatures(test::readFile(dir / "quarno.log"));
  // Has to stop the test here: shown[0] and begin() + 1 below aren't valid on an empty list.
  ASSERT_GE(shown.size(), 3u);
  EXPECT_EQ(shown[0], "20") << "the old content comes first";
  EXPECT_EQ(std::vector<std::string>(shown.begin() + 1, shown.end()),
            std::vector<std::string>(shown.size() - 1, "21.5"));
  EXPECT_EQ(quarno.stderrText(), "") << "with the log switch nothing goes to the console";
}

TEST(ConsoleMode, LogSwitchAloneLeavesANewEmptyFile) {
  Simulator sim({"--answer", "~G21.5"});
  TempDir dir;
  Quarno quarno(dir, {sim.port(), "-l"});

  // A few heartbeats.
  ASSERT_TRUE(test::waitUntil([&] { return sim.commands().size() >= 3; }, 30s));
  quarno.process->stop();

  ASSERT_TRUE(std::filesystem::is_regular_file(dir / "quarno.log"));
  EXPECT_EQ(std::filesystem::file_size(dir / "quarno.log"), 0u);
  EXPECT_EQ(quarno.stderrText(), "");
}

// Applied to the whole of standard error, not to one line: "." matches no newline, so a second
// line of output makes the match fail.
const std::regex fatalLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n$)");

TEST(ConsoleMode, LogFileThatCantBeOpenedEndsTheProgram) {
  Simulator sim;
  TempDir dir;
  // A directory under the log file's name can't be opened for writing even by root, so this case
  // needs no change of user.
  std::filesystem::create_directory(dir / "quarno.log");
  Quarno quarno(dir, {sim.port(), "-v", "-l"});

  EXPECT_EQ(quarno.process->wait(30s), 1);
  std::smatch match;
  // The match holds iterators into this string, so it needs a name and has to live as long as
  // `match`.
  std::string err = quarno.stderrText();
  ASSERT_TRUE(std::regex_match(err, match, fatalLine)) << err;
  EXPECT_EQ(match[1].str(), "error opening file: open quarno.log: is a directory");
  EXPECT_EQ(sim.commands(), std::vector<std::string>{}) << "ended only after a heartbeat";
}

TEST(ConsoleMode, LogFileInAReadOnlyDirectoryEndsTheProgram) {
  std::vector<std::string> unprivileged;
  // Root may create files in a directory without write permission, so the program has to run as
  // another user for the open to fail.
  if (::geteuid() == 0) unprivileged = test::asNobody();
  Simulator sim;
  TempDir dir;
  // The settings can be read, so only the log file fails.
  test::writeFile(
      dir / "settings.json",
      R"({"ConEn":false,"ConUID":"","ConDev":"7f1c8a52-3b0e-4d5a-9e61-2c4b8d0f9a13","ConAlias":"QUARNO-1",)"
      R"("ConAlert":false,"ConAlertVal":1,"ConAlertSens":0,"ConAlertTimeout":5})");
  // 0644 lets the other user read the settings whatever the umask was; 0555 lets that user enter
  // and list the directory but create nothing in it.
  ASSERT_EQ(::chmod((dir / "settings.json").c_str(), 0644), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
  Quarno quarno(dir, {sim.port(), "-v", "-l"}, unprivileged);

  auto status = quarno.process->wait(30s);
  std::string err = quarno.stderrText();
  // 127 and 126 are the customary statuses for a command not found or not executable. Checked
  // before the assertions, so that a machine without the means skips the test.
  if (status == 127 || status == 126 || err.find("setpriv") != std::string::npos) {
    GTEST_SKIP() << "can't run the program as an unprivileged user: " << err;
  }
  EXPECT_EQ(status, 1);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(err, match, fatalLine)) << err;
  EXPECT_EQ(match[1].str(), "error opening file: open quarno.log: permission denied");
  EXPECT_FALSE(std::filesystem::exists(dir / "quarno.log"));
}

TEST(ConsoleMode, LogWriteToAClosedPipeDoesntEndTheProgram) {
  Simulator sim;
  TempDir dir;
  // Standard error is a pipe whose reader has gone, as in `quarno ... 2>&1 | head -2` after
  // two lines.
  auto [readEnd, writeEnd] = test::makePipe();
  // Closed before the program starts, so its very first write already meets a broken pipe; with
  // SIGPIPE at its default action that write would kill it.
  readEnd.reset();
  test::SpawnOptions spawn;
  spawn.workingDir = dir.path();
  spawn.environment = {test::noCloudEnvironment};
  spawn.stderrFd = writeEnd.get();
  // Started directly, since the Quarno class would send standard error to a file.
  Process quarno({QUARNO_BIN, sim.port(), "-v"}, spawn);
  writeEnd.reset();
  // Every heartbeat logs a line that can't be written; the heartbeats go on all the same.
  EXPECT_TRUE(test::waitUntil([&] { return sim.commands().size() >= 3; }, 30s))
      << "the program stopped polling";
  // A wait of no length only asks for the state: nullopt means the process is still running.
  EXPECT_EQ(quarno.wait(0ms), std::nullopt) << "the program ended";
}

// quarno.log a link of another user to a file of ours (as root: to any file of the system).
TEST(ConsoleMode, LogFileLinkThatIsNotFollowedEndsTheProgram) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the link to another user";
  Simulator sim;
  TempDir dir;
  test::writeFile(dir / "shadow", "root:*:19000:0:99999:7:::\n");
  std::filesystem::create_symlink("shadow", dir / "quarno.log");
  // lchown changes the link itself; chown would follow it and give away the target, leaving the
  // link with root. The two owners have to differ for the refusal.
  ASSERT_EQ(::lchown((dir / "quarno.log").c_str(), 65534, 65534), 0);
  Quarno quarno(dir, {sim.port(), "-v", "-l"});

  EXPECT_EQ(quarno.process->wait(30s), 1);
  std::smatch match;
  std::string err = quarno.stderrText();
  ASSERT_TRUE(std::regex_match(err, match, fatalLine)) << err;
  EXPECT_EQ(match[1].str(),
            "error opening file: open quarno.log: symbolic link to shadow not followed: its owner doesn't "
            "own the target");
  EXPECT_EQ(test::readFile(dir / "shadow"), "root:*:19000:0:99999:7:::\n");
}

// SIGTERM and SIGINT end the program at once with status 0 and a line that says why: as any
// process, and as the first process of a namespace of its own (a container's), which the
// kernel spares every signal left to its default action.
struct StopCase {
  // Also the suffix of the test's name, so it has to be unique and made of letters, digits and
  // underscores.
  const char* name;
  int signal;
  bool firstProcess;
};
// Found by GoogleTest through the argument's namespace; without it a failing case would be printed
// as raw bytes.
void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }
class ConsoleStop : public testing::TestWithParam<StopCase> {};

TEST_P(ConsoleStop, SignalEndsTheProgramCleanly) {
  const StopCase& c = GetParam();
  std::vector<std::string> prefix;
  if (c.firstProcess) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a process namespace";
    // A new pid namespace takes in only children, so --fork is what makes quarno its first
    // process; --kill-child keeps it from outliving unshare.
    prefix = {"unshare", "--pid", "--fork", "--kill-child"};
  }
  Simulator sim;
  TempDir dir;
  Quarno quarno(dir, {sim.port(), "-v"}, prefix);
  ASSERT_TRUE(test::waitUntil([&] { return temperatures(quarno.stderrText()).size() >= 1; }, 30s))
      << quarno.stderrText();
  // The program itself: unshare's only child.
  pid_t target = quarno.process->pid();
  if (c.firstProcess) {
    // The child may not exist yet, so an empty list means another try with `target` still
    // unshare's pid. Once the list reads "4711 ", `target` becomes 4711, the pid as seen from
    // outside the namespace, which kill() needs.
    ASSERT_TRUE(test::waitUntil(
        [&] {
          std::string children = test::readFile("/proc/" + std::to_string(target) + "/task/" +
                                                std::to_string(target) + "/children");
          return !children.empty() && (target = std::stoi(children)) > 0;
        },
        10s));
  }
  ASSERT_EQ(::kill(target, c.signal), 0);
  // In the namespace cases this waits for unshare, which passes on its child's exit status.
  EXPECT_EQ(quarno.process->wait(3s), 0) << quarno.stderrText();
  auto lines = test::lines(quarno.stderrText());
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(std::regex_match(lines.back(), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Stopping on )" +
                                                        std::string(c.signal == SIGINT ? "SIGINT" : "SIGTERM") +
                                                        R"(\.)")))
      << lines.back();
}

// The last argument names each case by its `name` instead of its index, as in
// Signals/ConsoleStop.SignalEndsTheProgramCleanly/term.
INSTANTIATE_TEST_SUITE_P(Signals, ConsoleStop,
                         testing::Values(StopCase{"term", SIGTERM, false}, StopCase{"interrupt", SIGINT, false},
                                         StopCase{"termAsFirstProcess", SIGTERM, true},
                                         StopCase{"interruptAsFirstProcess", SIGINT, true}),
                         [](const testing::TestParamInfo<StopCase>& info) { return info.param.name; });

}  // namespace
}  // namespace quarno
