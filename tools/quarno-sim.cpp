// quarno-sim: a simulated QUARNO-1 on a pseudo-terminal, for tests, trials and the demo.
//
// Prints the device path of the terminal's slave side as the first line on standard output,
// then answers every command written to that device the way the sensor does:
//   "~G"       => "~G23.5"  (a slowly drifting temperature, always four characters)
//   "~I"       => "~IQUARNO-1 Q1-004711 rev.C 2024-01-15 v1.0.3"
//   "~U<rest>" => "~A<rest>"      "~W<rest>" => "~F<rest>"
//   otherwise  => "~E" and the command (the device's complaint about an unknown command)
// Commands carry no line end, so each burst of input (one read) is one command; a line end
// that a client adds anyway is ignored.
//
// Options (each also as --name=value) make it misbehave on purpose:
//   --silent          read commands, never answer
//   --delay MS        send each answer MS milliseconds after its command
//   --garbage TEXT    send TEXT in front of the answer, on the same line
//   --crlf            end lines with CR LF instead of LF
//   --two-lines       send a second line right behind the answer, in the same write
//   --second TEXT     the text of that second line (default: the answer again)
//   --half-line       send only the first half of the answer line, without its line end
//   --answer TEXT     answer every command with TEXT
//   --control FILE    read FILE before answering each command: while it exists, its lines
//                     ("silent", "delay=1200", "answer=~G23.50", ...: the options above without
//                     "--") replace the options of the command line; when it is removed, the
//                     command line counts again
//   --log FILE        append every command received to FILE, one per line
//   --attach PATH     serve on an existing terminal instead of a new pseudo-terminal: the
//                     far end of a serial line (the pseudo-terminal behind an emulated
//                     machine's UART or USB serial adapter). A real line delivers a command's
//                     bytes one by one, so there a command is the bytes that arrive without a
//                     pause of 30 ms.
// Ends when its standard input reaches its end or on SIGTERM.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// How the device behaves; the options of the command line or of the control file.
struct Behaviour {
  bool silent = false;
  std::chrono::milliseconds delay{0};
  std::string garbage;
  bool crlf = false;
  bool twoLines = false;
  std::optional<std::string> second;
  bool halfLine = false;
  std::optional<std::string> answer;
};

// Applies one option by its name (without "--"); false when the name or value is unknown.
bool applyOption(Behaviour& behaviour, std::string_view name, std::optional<std::string> value) {
  if (name == "silent")
    behaviour.silent = true;
  else if (name == "crlf")
    behaviour.crlf = true;
  else if (name == "two-lines")
    behaviour.twoLines = true;
  else if (name == "half-line")
    behaviour.halfLine = true;
  else if (name == "delay" && value) {
    char* end = nullptr;
    long ms = std::strtol(value->c_str(), &end, 10);
    if (value->empty() || *end != '\0' || ms < 0) return false;
    behaviour.delay = std::chrono::milliseconds(ms);
  } else if (name == "garbage" && value)
    behaviour.garbage = *value;
  else if (name == "second" && value)
    behaviour.second = *value;
  else if (name == "answer" && value)
    behaviour.answer = *value;
  else
    return false;
  return true;
}

bool takesValue(std::string_view name) {
  return name == "delay" || name == "garbage" || name == "second" || name == "answer" || name == "control" ||
         name == "log" || name == "attach";
}

// The control file's lines replace the command line's behaviour while the file exists.
std::optional<Behaviour> readControl(const std::string& path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  Behaviour behaviour;
  std::string line;
  while (std::getline(file, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    auto eq = line.find('=');
    std::optional<std::string> value;
    if (eq != std::string::npos) value = line.substr(eq + 1);
    std::string name = line.substr(0, eq);
    if (!applyOption(behaviour, name, value)) {
      std::fprintf(stderr, "quarno-sim: ignoring control line \"%s\"\n", line.c_str());
    }
  }
  return behaviour;
}

// The sensor itself: a temperature that wanders slowly around 22.5 degrees.
class Sensor {
 public:
  Sensor() : random_(std::random_device{}()), temperature_(21.0 + step_(random_) * 10) {}

  std::string answer(std::string_view command) {
    if (command == "~G") return "~G" + temperature();
    if (command == "~I") return "~IQUARNO-1 Q1-004711 rev.C 2024-01-15 v1.0.3";
    if (command.starts_with("~U")) return "~A" + std::string(command.substr(2));
    if (command.starts_with("~W")) return "~F" + std::string(command.substr(2));
    return "~E" + std::string(command);
  }

 private:
  // Four characters, "dd.d": the drift stays within 10.0 and 39.9 degrees.
  std::string temperature() {
    temperature_ += (step_(random_) - 0.5) * 0.2 + (22.5 - temperature_) * 0.02;
    temperature_ = std::clamp(temperature_, 10.0, 39.9);
    char text[16];
    std::snprintf(text, sizeof text, "%4.1f", temperature_);
    return text;
  }

  std::mt19937 random_;
  std::uniform_real_distribution<double> step_{0.0, 1.0};
  double temperature_;
};

// The bytes that go back for one command under the given behaviour; empty when silent.
std::string reply(const Behaviour& behaviour, Sensor& sensor, std::string_view command) {
  if (behaviour.silent) return {};
  const std::string lineEnd = behaviour.crlf ? "\r\n" : "\n";
  const std::string answer = behaviour.answer ? *behaviour.answer : sensor.answer(command);
  std::string bytes = behaviour.garbage + answer;
  if (behaviour.halfLine) return bytes.substr(0, std::max<std::size_t>(1, bytes.size() / 2));
  bytes += lineEnd;
  if (behaviour.twoLines) bytes += behaviour.second.value_or(answer) + lineEnd;
  return bytes;
}

void appendLog(const std::string& path, std::string_view command) {
  if (path.empty()) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string line(command);
  line += '\n';
  // One write per command, so a reader never sees half a line.
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

constexpr const char* helpText = R"(usage: quarno-sim [option ...]

A simulated QUARNO-1 on a pseudo-terminal. Prints the terminal's device name as its first
line, then answers every command written to it as the sensor does (~G => ~G23.5, a slowly
drifting temperature; ~I => the identity; ~U<x> => ~A<x>; ~W<x> => ~F<x>; else ~E<command>).
Ends at the end of its standard input or on SIGTERM.

Options (each also as --name=value) make it misbehave on purpose:
  --silent          read commands, never answer
  --delay MS        send each answer MS milliseconds after its command
  --garbage TEXT    send TEXT in front of the answer, on the same line
  --crlf            end lines with CR LF instead of LF
  --two-lines       send a second line right behind the answer, in the same write
  --second TEXT     the text of that second line (default: the answer again)
  --half-line       send only the first half of the answer line, without its line end
  --answer TEXT     answer every command with TEXT
  --control FILE    read FILE before answering each command: while it exists, its lines
                    ("silent", "delay=1200", "answer=~G23.50", ...: the options above without
                    "--") replace the options of the command line
  --log FILE        append every command received to FILE, one per line
  --attach PATH     serve on that existing terminal (the far end of a serial line) instead
                    of a new pseudo-terminal; a command ends at a pause of 30 ms
  -h, --help        print this text and exit
)";

[[noreturn]] void usage(const char* problem) {
  std::fprintf(stderr, "quarno-sim: %s\n%s", problem, helpText);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  // Read the options.
  Behaviour commandLine;
  std::string controlPath, logPath, attachPath;
  for (int i = 1; i < argc; ++i) {
    std::string_view word = argv[i];
    if (word == "-h" || word == "--help") {
      std::fputs(helpText, stdout);
      return 0;
    }
    if (!word.starts_with("--")) usage(("unknown argument " + std::string(word)).c_str());
    word.remove_prefix(2);
    std::string name(word.substr(0, word.find('=')));
    std::optional<std::string> value;
    if (word.find('=') != std::string_view::npos) {
      value = std::string(word.substr(word.find('=') + 1));
    } else if (takesValue(name)) {
      if (i + 1 >= argc) usage(("--" + name + " needs a value").c_str());
      value = argv[++i];
    }
    if (name == "control" && value)
      controlPath = *value;
    else if (name == "log" && value)
      logPath = *value;
    else if (name == "attach" && value)
      attachPath = *value;
    else if (!applyOption(commandLine, name, value))
      usage(("unknown option --" + name).c_str());
  }
  ::signal(SIGPIPE, SIG_IGN);

  // The device's end of the line: a new pseudo-terminal, whose slave side quarno opens, or an
  // existing terminal given by --attach.
  int master = -1;
  std::string devicePath;
  if (attachPath.empty()) {
    // The simulator keeps a descriptor of the slave side open for its whole run, so quarno's
    // open and close of the device for every exchange never hang up the terminal (no EIO on
    // the master, no lost line discipline state).
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
      std::perror("quarno-sim: pseudo-terminal");
      return 1;
    }
    const char* slaveName = ::ptsname(master);
    if (slaveName == nullptr) {
      std::perror("quarno-sim: ptsname");
      return 1;
    }
    devicePath = slaveName;
    int slave = ::open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
      std::perror("quarno-sim: open slave");
      return 1;
    }
    termios raw{};
    if (::tcgetattr(slave, &raw) == 0) {
      ::cfmakeraw(&raw);
      ::tcsetattr(slave, TCSANOW, &raw);
    }
  } else {
    devicePath = attachPath;
    master = ::open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) {
      std::perror(("quarno-sim: open " + devicePath).c_str());
      return 1;
    }
    termios raw{};
    if (::tcgetattr(master, &raw) == 0) {
      ::cfmakeraw(&raw);
      ::tcsetattr(master, TCSANOW, &raw);
    }
  }
  // Answers never block the simulator: when nobody reads them, they are dropped.
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);

  // Tell the caller where the device is.
  std::printf("%s\n", devicePath.c_str());
  std::fflush(stdout);

  Sensor sensor;
  std::multimap<Clock::time_point, std::string> pending;  // answers by the time they are due
  char buffer[4096];
  for (;;) {
    int timeoutMs = -1;
    if (!pending.empty()) {
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(pending.begin()->first - Clock::now());
      timeoutMs = static_cast<int>(std::max<long long>(0, wait.count()));
    }
    pollfd fds[2] = {{master, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    int ready = ::poll(fds, 2, timeoutMs);
    if (ready < 0 && errno != EINTR) {
      std::perror("quarno-sim: poll");
      return 1;
    }

    // Standard input at its end: the caller is gone.
    if (ready > 0 && fds[1].revents != 0) {
      ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return 0;
    }

    // A command: one burst of input.
    if (ready > 0 && (fds[0].revents & POLLIN)) {
      ssize_t n = ::read(master, buffer, sizeof buffer);
      // On a real line the burst goes on until the line falls silent.
      while (!attachPath.empty() && n > 0 && static_cast<std::size_t>(n) < sizeof buffer) {
        pollfd more{master, POLLIN, 0};
        if (::poll(&more, 1, 30) <= 0) break;
        ssize_t next = ::read(master, buffer + n, sizeof buffer - static_cast<std::size_t>(n));
        if (next <= 0) break;
        n += next;
      }
      if (n > 0) {
        std::string_view command(buffer, static_cast<std::size_t>(n));
        while (!command.empty() && (command.back() == '\n' || command.back() == '\r')) {
          command.remove_suffix(1);
        }
        appendLog(logPath, command);
        Behaviour behaviour = commandLine;
        if (!controlPath.empty()) {
          if (auto controlled = readControl(controlPath)) behaviour = *controlled;
        }
        std::string bytes = reply(behaviour, sensor, command);
        if (!bytes.empty()) pending.emplace(Clock::now() + behaviour.delay, std::move(bytes));
      }
    } else if (ready > 0 && (fds[0].revents & (POLLHUP | POLLERR))) {
      // Cannot happen on our own pseudo-terminal while the slave descriptor is open; on an
      // attached line it means the far end is gone for now. Don't spin either way.
      ::usleep(10000);
    }

    // Send what is due, each answer in one write.
    auto now = Clock::now();
    while (!pending.empty() && pending.begin()->first <= now) {
      const std::string& bytes = pending.begin()->second;
      (void)!::write(master, bytes.data(), bytes.size());
      pending.erase(pending.begin());
    }
  }
}
