#pragma once
// Driving the device simulator (quarno-sim, named by QUARNO_SIM) from another program: it runs
// on a pseudo-terminal with a control file and a command log; with the temporary directories,
// child processes and descriptors that this takes. The tests and the benchmarks use it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace quarno::test {

using namespace std::chrono_literals;

// The environment that makes the state report after a first good reading fail at once instead
// of looking up the cloud service's name.
inline const std::string noCloudEnvironment = "QUARNO_CLOUD_URL=https://127.0.0.1:9";

inline std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

inline void writeFile(const std::string& path, std::string_view text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

// Checks `condition` every 20 ms until it holds or `limit` passes; returns its last value.
// The limits are generous on purpose: the tests also run under sanitizers on a busy machine.
inline bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A fresh directory under the system's temporary directory, removed with all its content.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quarno-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Makes `dir` the working directory for the scope. Only while no other thread depends on it.
class ScopedWorkingDir {
 public:
  explicit ScopedWorkingDir(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedWorkingDir() {
    std::error_code ignored;
    std::filesystem::current_path(old_, ignored);
  }
  ScopedWorkingDir(const ScopedWorkingDir&) = delete;
  ScopedWorkingDir& operator=(const ScopedWorkingDir&) = delete;

 private:
  std::filesystem::path old_;
};

struct SpawnOptions {
  std::string workingDir;                // empty: the test's own
  std::vector<std::string> environment;  // "NAME=value" added to the test's environment
  int stdinFd = -1;                      // -1: /dev/null
  int stdoutFd = -1;                     // -1: /dev/null
  int stderrFd = -1;                     // -1: /dev/null
};

// The command prefix that runs a program as the unprivileged user nobody (for root). The
// parent-death signal is set again after the change of user, which clears it.
inline std::vector<std::string> asNobody() {
  return {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--pdeathsig=KILL"};
}

// The program file that `name` names: itself when it holds a "/", else the first executable of
// that name on PATH; "" when there is none.
inline std::string programPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    std::size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Makes the calling (freshly forked) process end with its parent, in a process group of its
// own, so that a test killed half-way leaves nothing running that could answer another test's
// device or port. Async-signal-safe. False when the parent is already gone.
inline bool dieWithParent(pid_t parent) {
  ::setpgid(0, 0);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return false;
  return ::getppid() == parent;  // the parent may have died before the signal was armed
}

// A child process; its process group is killed (SIGKILL) and the child reaped when the object
// goes, unless already reaped. The child dies with the thread that started it, so start
// children from the test's own thread.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const SpawnOptions& options = {}) {
    // Everything the child needs is made before the fork: it may only make async-signal-safe
    // calls, since other threads of the test may hold locks.
    std::string program = programPath(argv.at(0));
    if (program.empty()) throw std::runtime_error("cannot find " + argv[0]);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e) envText.emplace_back(*e);
    for (const auto& e : options.environment) envText.push_back(e);
    std::vector<char*> env;
    for (auto& e : envText) env.push_back(e.data());
    env.push_back(nullptr);
    const int sources[3] = {options.stdinFd, options.stdoutFd, options.stderrFd};
    const char* workingDir = options.workingDir.empty() ? nullptr : options.workingDir.c_str();

    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("cannot start " + argv[0]);
    if (pid == 0) {
      if (!dieWithParent(parent)) ::_exit(127);
      // Each standard descriptor from its source, or /dev/null. A source may sit at 0, 1 or 2
      // itself, so every source is first moved above them.
      int moved[3];
      for (int i = 0; i < 3; ++i) {
        moved[i] = sources[i] >= 0 ? ::fcntl(sources[i], F_DUPFD_CLOEXEC, 3)
                                   : ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        if (moved[i] < 0) ::_exit(127);
      }
      for (int i = 0; i < 3; ++i) {
        if (::dup2(moved[i], i) < 0) ::_exit(127);
      }
      if (workingDir != nullptr && ::chdir(workingDir) != 0) ::_exit(127);
      ::execve(program.c_str(), args.data(), env.data());
      ::_exit(127);
    }
    pid_ = pid;
    // Also from this side, so that the group exists before anyone signals it.
    ::setpgid(pid_, pid_);
  }
  ~Process() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void signal(int number) const {
    if (pid_ > 0) ::kill(pid_, number);
  }
  // The process id while it runs, -1 once reaped.
  pid_t pid() const { return pid_; }

  // The exit status, 128 + the signal for a killed process, or nothing if it still runs
  // after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit = 20s) {
    std::optional<int> result;
    waitUntil(
        [&] {
          int status = 0;
          if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) != pid_) return false;
          pid_ = -1;
          result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return true;
        },
        limit);
    return result;
  }

  // Ends the process (and its group) with SIGKILL and reaps it.
  void stop() {
    if (pid_ > 0) ::kill(-pid_, SIGKILL);
    signal(SIGKILL);
    wait();
  }

 private:
  pid_t pid_ = -1;
};

// A descriptor that closes itself.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

inline std::pair<Fd, Fd> makePipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  return {Fd(ends[0]), Fd(ends[1])};
}

inline Fd openForChild(const std::string& path) {
  return Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
}

// The device simulator, running with a control file and a command log in its own directory.
// It ends when the object goes (its standard input closes).
class Simulator {
 public:
  explicit Simulator(std::vector<std::string> options = {}) {
    auto [stdinRead, stdinWrite] = makePipe();
    auto [stdoutRead, stdoutWrite] = makePipe();
    std::vector<std::string> argv{QUARNO_SIM, "--control", dir_ / "control", "--log", dir_ / "commands"};
    argv.insert(argv.end(), options.begin(), options.end());
    SpawnOptions spawn;
    spawn.stdinFd = stdinRead.get();
    spawn.stdoutFd = stdoutWrite.get();
    process_.emplace(argv, spawn);
    stdin_ = std::move(stdinWrite);
    stdoutWrite.reset();

    // The first line is the device path.
    std::string line;
    char c = 0;
    while (true) {
      pollfd out{stdoutRead.get(), POLLIN, 0};
      if (::poll(&out, 1, 20000) <= 0 || ::read(stdoutRead.get(), &c, 1) != 1) {
        throw std::runtime_error("the simulator gave no device path");
      }
      if (c == '\n') break;
      line += c;
    }
    port_ = line;
  }
  ~Simulator() {
    stdin_.reset();
    if (!process_->wait(5s)) process_->stop();
  }

  const std::string& port() const { return port_; }

  // Replaces the behaviour: one option per line, as "silent" or "delay=1200". Written whole
  // with a rename, so the simulator never reads half of it.
  void control(std::string_view options) {
    writeFile(dir_ / "control.new", options);
    std::filesystem::rename(dir_ / "control.new", dir_ / "control");
  }
  // Back to the options of the command line.
  void clearControl() {
    std::error_code ignored;
    std::filesystem::remove(dir_ / "control", ignored);
  }

  // Every command received so far, in order.
  std::vector<std::string> commands() const { return lines(readFile(dir_ / "commands")); }

 private:
  TempDir dir_;
  Fd stdin_;
  std::optional<Process> process_;
  std::string port_;
};

}  // namespace quarno::test
