#pragma once
// The real program in web mode on port 8000, in a directory of its own, against the device
// simulator; and one-request helpers over real sockets.

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "device_sim.h"
#include "port8000.h"
#include "web_support.h"

namespace quarno::test {

inline constexpr std::uint16_t webPort = webtest::port8000;

inline bool portAnswers() {
  try {
    webtest::Client probe(webPort);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

struct WebQuarnoOptions {
  std::vector<std::string> simulator = {};                      // options of the device simulator
  std::vector<std::string> environment = {noCloudEnvironment};  // "NAME=value" for the program
  std::vector<std::string> wrapper = {};  // a command that runs the program: {"prlimit", "--fsize=99", "--"}
  std::vector<std::string> arguments = {};           // after "-w": {"-v"}
  std::optional<std::string> settings = {};          // settings.json before the start
  std::function<void(const TempDir&)> prepare = {};  // runs on the directory before the start
  bool waitForPort = true;
};

// quarno <simulator port> -w, serving on port 8000 until the object goes.
class WebQuarno {
 public:
  explicit WebQuarno(WebQuarnoOptions options = {}) : simulator_(std::move(options.simulator)) {
    if (options.settings) writeFile(dir_ / "settings.json", *options.settings);
    if (options.prepare) options.prepare(dir_);
    Fd err = openForChild(dir_ / "stderr.txt");
    SpawnOptions spawn;
    spawn.workingDir = dir_.path();
    spawn.environment = std::move(options.environment);
    spawn.stderrFd = err.get();
    std::vector<std::string> argv = std::move(options.wrapper);
    argv.insert(argv.end(), {QUARNO_BIN, simulator_.port(), "-w"});
    argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
    process.emplace(argv, spawn);
    if (options.waitForPort && !waitUntil(portAnswers)) {
      throw std::runtime_error("nothing listens on port 8000: " + stderrText());
    }
  }

  std::string stderrText() const { return readFile(dir_ / "stderr.txt"); }
  std::string settingsFile() const { return readFile(dir_ / "settings.json"); }
  const TempDir& dir() const { return dir_; }
  Simulator& simulator() { return simulator_; }

  // How many sockets the program holds (the listener and the connections).
  std::size_t sockets() const { return descriptors().sockets; }

  // The program's open descriptors, and the sockets among them.
  struct Descriptors {
    std::size_t all = 0;
    std::size_t sockets = 0;
  };
  Descriptors descriptors() const {
    Descriptors count;
    std::error_code ec;
    for (const auto& fd :
         std::filesystem::directory_iterator("/proc/" + std::to_string(process->pid()) + "/fd", ec)) {
      ++count.all;
      std::error_code linkError;
      if (std::filesystem::read_symlink(fd.path(), linkError).string().starts_with("socket:"))
        ++count.sockets;
    }
    return count;
  }

 private:
  TempDir dir_;
  Simulator simulator_;

 public:
  std::optional<Process> process;  // declared last: killed before the simulator ends
};

inline std::string request(std::string_view method, std::string_view target, std::string_view headers = "") {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: localhost:8000\r\n" +
         std::string(headers) + "\r\n";
}

// A request with a body, and its "Content-Length".
inline std::string requestWithBody(std::string_view method, std::string_view target, std::string_view headers,
                                   std::string_view body) {
  return request(method, target,
                 std::string(headers) + "Content-Length: " + std::to_string(body.size()) + "\r\n") +
         std::string(body);
}

// One request on a fresh connection.
inline webtest::Answer ask(const std::string& bytes, bool head = false) {
  webtest::Client client(webPort);
  client.send(bytes);
  auto answer = client.receive(head);
  if (!answer) throw std::runtime_error("no answer to " + bytes.substr(0, 80));
  return *answer;
}

}  // namespace quarno::test
