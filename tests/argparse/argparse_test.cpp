#include "argparse/argparse.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "device_sim.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

using namespace quarno::argparse;
namespace fs = std::filesystem;

namespace {

const std::string usageText =
    "usage: quarno [-h|--help] [port \"<value>\"] [-w|--web] [-c|--cloud]\n"
    "              [-v|--verbose] [-l|--log] [--mqtt \"<value>\"]\n"
    "\n"
    "              Advanced monitor for QUARNO-1 v1.0\n"
    "\n"
    "Arguments:\n"
    "\n"
    "  -h  --help     Print help information\n"
    "      <port>     Serial port name\n"
    "  -w  --web      Enable local web server with interface\n"
    "  -c  --cloud    Enable cloud connection\n"
    "  -v  --verbose  Print sensor values\n"
    "  -l  --log      Write sensor values to logfile\n"
    "      --mqtt     Publish sensor values to an MQTT broker:\n"
    "                 mqtt[s]://[user@]host[:port][/prefix]; the password comes from\n"
    "                 the environment variable QUARNO_MQTT_PASSWORD\n"
    "\n";
const std::string helpText = usageText + "\n";

// The program's option table, as the entry builds it.
struct Program {
  Parser parser = Parser::NewParser("quarno", "Advanced monitor for QUARNO-1 v1.0");
  std::string& port = parser.StringPositional("port", {.Help = "Serial port name"});
  bool& web = parser.Flag("w", "web", {.Help = "Enable local web server with interface"});
  bool& cloud = parser.Flag("c", "cloud", {.Help = "Enable cloud connection"});
  bool& verbose = parser.Flag("v", "verbose", {.Help = "Print sensor values"});
  bool& log = parser.Flag("l", "log", {.Help = "Write sensor values to logfile"});
  std::string& mqtt = parser.String(
      "mqtt", {.Help = "Publish sensor values to an MQTT broker: mqtt[s]://[user@]host[:port][/prefix]; the "
                       "password comes from the environment variable QUARNO_MQTT_PASSWORD"});
};

// A temporary working directory, so that nothing the program writes lands in the source tree.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "quarno-argparse-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// The real binary, started in `dir` with `argv` as its whole argument list (the path first)
// and its standard output on a pipe.
struct Child {
  pid_t pid;
  int out;
};

Child startQuarno(const std::vector<std::string>& argv, const fs::path& dir) {
  std::vector<char*> cargs;
  for (const auto& arg : argv) cargs.push_back(const_cast<char*>(arg.c_str()));
  cargs.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    if (!quarno::test::dieWithParent(parent)) _exit(127);
    dup2(fds[1], STDOUT_FILENO);
    if (chdir(dir.c_str()) != 0) _exit(126);
    execv(QUARNO_BIN, cargs.data());
    _exit(127);
  }
  close(fds[1]);
  return {pid, fds[0]};
}

// Everything the child writes until it closes its output, or until `limit` has passed (which
// clears `closed`).
std::string readAll(int fd, bool& closed, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  closed = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string text;
  char buffer[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    const int polled = poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) break;
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    closed = n <= 0;
    if (closed) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return text;
}

// The exit status, or 128 + the signal that ended the process.
int waitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct RunResult {
  std::string out;
  int status;
};

RunResult runQuarno(const std::vector<std::string>& argv, const fs::path& dir) {
  Child child = startQuarno(argv, dir);
  bool closed = false;
  std::string out = readAll(child.out, closed);
  // A command line that was taken for a good one runs until killed.
  if (!closed) kill(child.pid, SIGKILL);
  return {out, waitFor(child.pid)};
}

std::string describe(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& arg : args) text += " \"" + arg + "\"";
  return text;
}

}  // namespace

TEST(ArgparseUsage, IsTheFixedTextWithTheMessageOnTop) {
  Program program;
  EXPECT_EQ(program.parser.Usage(std::nullopt), usageText);
  EXPECT_EQ(program.parser.Usage("unknown arguments a b"), "unknown arguments a b\n" + usageText);
  EXPECT_EQ(program.parser.Help(std::nullopt), usageText);
}

TEST(ArgparseWrapping, BreaksBeforeAPieceThatWouldReachTheWidth) {
  const std::string usageLine = "usage: quarno [-h|--help] [port \"<value>\"] [-w|--web] [-c|--cloud]";
  ASSERT_EQ(usageLine.size(), 66u);
  const std::string indent13(13, ' ');
  const std::string line64(64, 'x'), line65(65, 'x'), line71(71, 'x'), line72(72, 'x');
  struct Case {
    std::string text;
    std::string piece;
    bool split;
    std::string expected;
  };
  for (const auto& [text, piece, split, expected] : std::initializer_list<Case>{
           {"usage: quarno", "[-h|--help]", true, "usage: quarno [-h|--help]"},
           // 66 + 1 + 14 would be 81: the usage line breaks before [-v|--verbose]
           {usageLine, "[-v|--verbose]", true, usageLine + "\n" + indent13 + " [-v|--verbose]"},
           // 79 characters still fit, 80 don't
           {line64, "[-v|--verbose]", false, line64 + " [-v|--verbose]"},
           {line65, "[-v|--verbose]", false, line65 + "\n" + indent13 + " [-v|--verbose]"},
           // only the last line counts
           {usageLine + "\nab", "[-v|--verbose]", true, usageLine + "\nab [-v|--verbose]"},
           // with 9 characters left the words fill the line; with 8 the whole piece moves down
           {line71, "aaaa bbbb", true, line71 + " aaaa\n" + indent13 + " bbbb"},
           {line72, "aaaa bbbb", true, line72 + "\n" + indent13 + " aaaa bbbb"},
           {line71, "aaaa bbbb", false, line71 + "\n" + indent13 + " aaaa bbbb"},
           {std::string(60, 'x'), "aaaa bbbb cccc dddd eeee", true,
            std::string(60, 'x') + " aaaa bbbb cccc\n" + indent13 + " dddd eeee"},
           // a word longer than the width goes on a line of its own, and that is all
           {"", std::string(90, 'w'), true, "\n" + indent13 + " " + std::string(90, 'w')},
       }) {
    EXPECT_EQ(addToLastLine(text, piece, 13, split), expected) << text << " + " << piece;
  }
}

TEST(ArgparseWrapping, LongHelpTextsContinueAtColumn17) {
  Program program;
  program.parser.Flag("x", "extra", {.Help = std::string(50, 'a') + " " + std::string(20, 'b')});
  const std::string usage = program.parser.Usage(std::nullopt);
  EXPECT_NE(usage.find("              [-v|--verbose] [-l|--log] [--mqtt \"<value>\"] [-x|--extra]\n"),
            std::string::npos)
      << usage;
  EXPECT_NE(usage.find("\n  -x  --extra    " + std::string(50, 'a') + "\n" + std::string(16, ' ') + " " +
                       std::string(20, 'b') + "\n\n"),
            std::string::npos)
      << usage;
}

TEST(ArgparseParse, FillsTheResultCells) {
  struct Case {
    std::vector<std::string> args;  // after the program's path
    std::string port;
    bool web, cloud, verbose, log;
  };
  for (const auto& [args, port, web, cloud, verbose, log] : std::initializer_list<Case>{
           {{"/dev/ttyUSB0", "-wv"}, "/dev/ttyUSB0", true, false, true, false},
           {{"-wvcl"}, "", true, true, true, true},
           {{"-l", "--cloud", "/dev/ttyS0", "--verbose", "-w"}, "/dev/ttyS0", true, true, true, true},
           {{"", "/dev/ttyS0", ""}, "/dev/ttyS0", false, false, false, false},
           // the value after "=" serves no option
           {{"--web=0", "p"}, "p", true, false, false, false},
           {{"p", "-c=x", "--log=1"}, "p", false, true, false, true},
           // a word that names nothing becomes the port, whatever it looks like
           {{"-x"}, "-x", false, false, false, false},
           {{"--verb", "-v"}, "--verb", false, false, true, false},
           {{"-", "-w"}, "-", true, false, false, false},
           {{"--"}, "--", false, false, false, false},
           {{"--web==1"}, "--web==1", false, false, false, false},
           {{"-web"}, "-eb", true, false, false, false},
           {{"-W"}, "-W", false, false, false, false},
       }) {
    Program program;
    std::vector<std::string> argv{"quarno"};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_EQ(program.parser.Parse(argv), std::nullopt) << describe(args);
    EXPECT_EQ(program.port, port) << describe(args);
    EXPECT_EQ(program.web, web) << describe(args);
    EXPECT_EQ(program.cloud, cloud) << describe(args);
    EXPECT_EQ(program.verbose, verbose) << describe(args);
    EXPECT_EQ(program.log, log) << describe(args);
  }
}

// An option with a value takes the word after it, or what follows "--mqtt=" (which may hold
// more "="); a word that an earlier option used up is no value.
TEST(ArgparseParse, AnOptionWithAValue) {
  struct Case {
    std::vector<std::string> args;  // after the program's path
    std::optional<std::string> failure;
    std::string mqtt, port;
    bool web = false;
  };
  const std::string missing = "not enough arguments for --mqtt";
  for (const auto& [args, failure, mqtt, port, web] : std::initializer_list<Case>{
           {{"p", "--mqtt", "mqtt://h"}, std::nullopt, "mqtt://h", "p"},
           {{"--mqtt", "mqtt://h", "p", "-w"}, std::nullopt, "mqtt://h", "p", true},
           {{"-w", "--mqtt=mqtt://h/a=b", "p"}, std::nullopt, "mqtt://h/a=b", "p", true},
           {{"--mqtt", "-x", "p"}, std::nullopt, "-x", "p"},
           {{"p"}, std::nullopt, "", "p"},
           {{"p", "--mqtt"}, missing, "", ""},
           {{"p", "--mqtt="}, missing, "", ""},
           {{"p", "--mqtt", ""}, missing, "", ""},
           {{"p", "--mqtt", "-w"}, missing, "", "", true},
           {{"p", "--mqtt", "a", "--mqtt=b"}, "[--mqtt] can only be present once", "a", ""},
           {{"p", "--mqt", "a"}, "unknown arguments --mqt a", "", "p"},
       }) {
    Program program;
    std::vector<std::string> argv{"quarno"};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_EQ(program.parser.Parse(argv), failure) << describe(args);
    EXPECT_EQ(program.mqtt, mqtt) << describe(args);
    if (!failure || failure->starts_with("unknown")) {
      EXPECT_EQ(program.port, port) << describe(args);
    }
    EXPECT_EQ(program.web, web) << describe(args);
  }
}

TEST(ArgparseParse, NeverReadsTheProgramPath) {
  Program program;
  EXPECT_EQ(program.parser.Parse({"--web"}), std::nullopt);
  EXPECT_FALSE(program.web);
  EXPECT_EQ(program.port, "");
  EXPECT_EQ(program.parser.Parse({}), std::nullopt);
}

TEST(ArgparseParse, HelpIsTakenBeforeAnyOtherOption) {
  Program program;
  std::ostringstream out;
  program.parser.setHelpOutput(out);
  program.parser.setExitOnHelp(false);
  EXPECT_EQ(program.parser.Parse({"quarno", "-v", "-v", "p", "-vh", "q"}), std::nullopt);
  EXPECT_EQ(out.str(), helpText);
  EXPECT_FALSE(program.verbose);
  EXPECT_EQ(program.port, "");
}

TEST(ArgparseNames, ABadNameStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string shortName, longName;
    const char* message;
  };
  for (const auto& [shortName, longName, message] : std::initializer_list<Case>{
           {"x", "", "unable to add Flag: long name should be provided"},
           {"xy", "extra", "unable to add Flag: short name must not exceed 1 character"},
           {"v", "extra", "unable to add Flag: short name v occurs more than once"},
           {"h", "extra", "unable to add Flag: short name h occurs more than once"},
           {"x", "help", "unable to add Flag: long name help occurs more than once"},
           {"x", "port", "unable to add Flag: long name port occurs more than once"},
       }) {
    EXPECT_EXIT(
        {
          Program program;
          program.parser.Flag(shortName, longName, {});
        },
        testing::ExitedWithCode(1), message);
  }
  EXPECT_EXIT(
      {
        Program program;
        program.parser.StringPositional("verbose", {});
      },
      testing::ExitedWithCode(1), "unable to add String: long name verbose occurs more than once");
  EXPECT_EXIT(
      {
        Program program;
        program.parser.StringPositional("", {});
      },
      testing::ExitedWithCode(1), "unable to add String: long name should be provided");

  // Several arguments without a short name don't collide.
  Program program;
  program.parser.StringPositional("second", {});
  program.parser.Flag("", "plain", {});
}

TEST(ArgparseBinary, PrintsUsageOrHelpWithItsStatus) {
  struct Case {
    std::vector<std::string> args;  // after the program's path
    std::string out;
    int status;
  };
  const std::string usage = usageText;
  const std::string verboseTwice = "[-v|--verbose] can only be present once\n" + usageText;
  const std::string webEmpty = "not enough arguments for -w|--web\n" + usageText;
  for (const auto& [args, out, status] : std::initializer_list<Case>{
           // no port name
           {{}, usage, 1},
           {{"-w", "-v"}, usage, 1},
           {{"-wvcl"}, usage, 1},
           {{""}, usage, 1},
           // the help option anywhere, before anything else is looked at
           {{"-h"}, helpText, 0},
           {{"--help"}, helpText, 0},
           {{"/dev/ttyUSB0", "-w", "-h"}, helpText, 0},
           {{"--bogus", "a", "b", "--help"}, helpText, 0},
           {{"-v", "-v", "--web=", "-h"}, helpText, 0},
           {{"-vh"}, helpText, 0},
           {{"--help=1"}, helpText, 0},
           {{"-hh"}, "[-h|--help] can only be present once\n" + usage, 1},
           {{"-h", "-hh"}, helpText, 0},
           // an option twice
           {{"p", "-v", "-v"}, verboseTwice, 1},
           {{"p", "-vv"}, verboseTwice, 1},
           {{"p", "--verbose", "-v"}, verboseTwice, 1},
           {{"p", "-wvcl", "-c"}, "[-c|--cloud] can only be present once\n" + usage, 1},
           {{"p", "--web=0", "-w"}, "[-w|--web] can only be present once\n" + usage, 1},
           // the "=" form without a value; the name ends at the last "="
           {{"p", "--web="}, webEmpty, 1},
           {{"p", "-w="}, webEmpty, 1},
           {{"p", "-w=="}, webEmpty, 1},
           {{"p", "--log="}, "not enough arguments for -l|--log\n" + usage, 1},
           // a broker address that isn't one ends the start like every other bad switch
           {{"p", "--mqtt"}, "not enough arguments for --mqtt\n" + usage, 1},
           {{"p", "--mqtt", "http://broker"},
            "mqtt address must begin with mqtt:// or mqtts://\n" + usage,
            1},
           {{"p", "--mqtt=mqtt://ha:secret@broker"},
            "mqtt address with a password: put it in QUARNO_MQTT_PASSWORD\n" + usage,
            1},
           {{"p", "--mqtt", "mqtt://broker:0"}, "mqtt address with a bad port\n" + usage, 1},
           // words left over, in command-line order
           {{"/dev/ttyUSB0", "a", "b"}, "unknown arguments a b\n" + usage, 1},
           {{"--verb", "/dev/ttyUSB0"}, "unknown arguments /dev/ttyUSB0\n" + usage, 1},
           {{"/dev/ttyUSB0", "--verb"}, "unknown arguments --verb\n" + usage, 1},
           {{"/dev/ttyUSB0", "-web"}, "unknown arguments -eb\n" + usage, 1},
           {{"/dev/ttyUSB0", "-W"}, "unknown arguments -W\n" + usage, 1},
           {{"/dev/ttyUSB0", "-"}, "unknown arguments -\n" + usage, 1},
           {{"/dev/ttyUSB0", "--"}, "unknown arguments --\n" + usage, 1},
           {{"p", "-xwy", "", "q", "--web==1"}, "unknown arguments -xy q --web==1\n" + usage, 1},
       }) {
    TempDir dir;
    std::vector<std::string> argv{QUARNO_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult run = runQuarno(argv, dir.path);
    EXPECT_EQ(run.out, out) << describe(args);
    EXPECT_EQ(run.status, status) << describe(args);
    // the command line is read before the settings step
    EXPECT_FALSE(fs::exists(dir.path / "settings.json")) << describe(args);
  }
}

TEST(ArgparseBinary, NeverReadsTheProgramPath) {
  TempDir dir;
  RunResult run = runQuarno({"-h"}, dir.path);
  EXPECT_EQ(run.out, usageText);
  EXPECT_EQ(run.status, 1);
}

TEST(ArgparseBinary, StartsWhenThePortNameIsGiven) {
  // These run in console mode until killed: they must neither print a usage text nor end.
  const std::vector<std::vector<std::string>> lines{{"-x"}, {"--verb"}, {"-", "-l"}, {"--", "--verbose=0"}};
  std::vector<TempDir> dirs(lines.size());
  std::vector<Child> children;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::vector<std::string> argv{QUARNO_BIN};
    argv.insert(argv.end(), lines[i].begin(), lines[i].end());
    children.push_back(startQuarno(argv, dirs[i].path));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    int status = 0;
    const bool running = waitpid(children[i].pid, &status, WNOHANG) == 0;
    EXPECT_TRUE(running) << describe(lines[i]) << " ended with status " << status;
    if (running) kill(children[i].pid, SIGKILL);
    bool closed = false;
    EXPECT_EQ(readAll(children[i].out, closed), "") << describe(lines[i]);
    if (running) waitFor(children[i].pid);
  }
}
