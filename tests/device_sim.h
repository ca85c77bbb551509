#pragma once
// Test helpers for end-to-end runs: temporary directories, child processes, and the device
// simulator (build/quarno-sim) on a pseudo-terminal.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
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

// A child process; killed (SIGKILL) and reaped when the object goes, unless already reaped.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const SpawnOptions& options = {}) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e) envText.emplace_back(*e);
    for (const auto& e : options.environment) envText.push_back(e);
    std::vector<char*> env;
    for (auto& e : envText) env.push_back(e.data());
    env.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const int targets[3] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
    const int sources[3] = {options.stdinFd, options.stdoutFd, options.stderrFd};
    for (int i = 0; i < 3; ++i) {
      if (sources[i] >= 0) {
        posix_spawn_file_actions_adddup2(&actions, sources[i], targets[i]);
      } else {
        posix_spawn_file_actions_addopen(&actions, targets[i], "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
      }
    }
    if (!options.workingDir.empty()) {
      posix_spawn_file_actions_addchdir_np(&actions, options.workingDir.c_str());
    }
    int error = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  ~Process() {
    if (pid_ <= 0) return;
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
    waitUntil([&] {
      int status = 0;
      if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) != pid_) return false;
      pid_ = -1;
      result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    }, limit);
    return result;
  }

  // Ends the process with SIGKILL and reaps it.
  void stop() {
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
