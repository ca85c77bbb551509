// The cost of one device link exchange (open with the line settings, exclusive mode, flush,
// one write, ReadLine, close) against the device simulator, next to the bare minimum on the
// same pseudo-terminal: open, tcsetattr, write, blocking read to the line feed, close.
//
//   build/bench/serial_exchange [iterations]     (default 5000)

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "device/serial.h"
#include "device_sim.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string bareExchange(const std::string& port, std::string_view command) {
  int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return {};
  termios tio{};
  ::tcgetattr(fd, &tio);
  ::cfmakeraw(&tio);
  ::cfsetspeed(&tio, B115200);
  ::tcsetattr(fd, TCSANOW, &tio);
  std::string line;
  if (::write(fd, command.data(), command.size()) == static_cast<ssize_t>(command.size())) {
    char buffer[4096];
    for (ssize_t n; line.find('\n') == std::string::npos && (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
      line.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return line;
}

template <typename F>
double microsOf(F&& exchange) {
  auto start = Clock::now();
  std::string line = exchange();
  double micros = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  if (line.empty()) {
    std::fprintf(stderr, "an exchange failed\n");
    std::exit(1);
  }
  return micros;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double mean(const std::vector<double>& values) {
  double sum = 0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5000;
  // The simulator without its command log and control file, which would add file work to
  // every exchange of both paths.
  auto [simIn, simInWrite] = quarno::test::makePipe();
  auto [simOut, simOutWrite] = quarno::test::makePipe();
  quarno::test::SpawnOptions spawn;
  spawn.stdinFd = simIn.get();
  spawn.stdoutFd = simOutWrite.get();
  quarno::test::Process sim({QUARNO_SIM}, spawn);
  simOutWrite.reset();
  std::string port;
  for (char c; ::read(simOut.get(), &c, 1) == 1 && c != '\n';) port += c;

  auto viaLink = [&] { return quarno::runExchange(port, "~G"); };
  auto bare = [&] { return bareExchange(port, "~G"); };

  // Warm up, then alternate the two paths exchange by exchange, so that the load of a shared
  // machine hits both alike; the ratio of each pair cancels most of it.
  for (int i = 0; i < 100; ++i) microsOf(viaLink), microsOf(bare);
  std::vector<double> link, plain, ratios;
  for (int i = 0; i < iterations; ++i) {
    link.push_back(microsOf(viaLink));
    plain.push_back(microsOf(bare));
    ratios.push_back(link.back() / plain.back());
  }
  std::printf("exchanges per path: %d\n", iterations);
  std::printf("device link exchange: median %8.1f us, mean %8.1f us\n", median(link), mean(link));
  std::printf("bare exchange:        median %8.1f us, mean %8.1f us\n", median(plain), mean(plain));
  std::printf("ratio link/bare:      median of pairs %.2f, of medians %.2f, of means %.2f\n", median(ratios),
              median(link) / median(plain), mean(link) / mean(plain));
  return 0;
}
