// The CPU time of one sample of the metrics page's figures (what the sampling task does every
// 3 s), with no connection and with N idle connections to the in-process web server. The
// clients live in a child process, so that this process holds only the server's ends, as the
// program does; the machine's socket table holds both ends.
//
//   build/bench/metrics_sample [connections] [samples]     (default 10000 and 21)
//
// As root, `unshare -n sh -c 'ip link set lo up && build/bench/metrics_sample'` keeps the
// other sockets of the machine out of the figures.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "app/webmetrics.h"
#include "http/webframe.h"
#include "http/webserver.h"

namespace {

using namespace quarno;

double threadCpuMs() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

std::size_t openDescriptors() {
  std::size_t open = 0;
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    while (dirent* entry = ::readdir(fds)) {
      if (entry->d_name[0] != '.') ++open;
    }
    ::closedir(fds);
  }
  return open;
}

bool raiseLimitTo(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  limit.rlim_cur = wanted;
  limit.rlim_max = std::max(limit.rlim_max, wanted);
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// The child: connects `count` sockets to the port read from `in`, writes one byte to `out` when
// they are all connected, then holds them until `in` closes.
[[noreturn]] void holdClients(int in, int out, std::size_t count) {
  std::uint16_t port = 0;
  if (::read(in, &port, sizeof port) != sizeof port) ::_exit(1);
  std::vector<int> sockets;
  sockets.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      std::perror("connect");
      ::_exit(1);
    }
    sockets.push_back(fd);
  }
  char done = 1;
  if (::write(out, &done, 1) != 1) ::_exit(1);
  while (::read(in, &done, 1) > 0) {
  }
  ::_exit(0);
}

struct Times {
  double median = 0;
  double max = 0;
};

template <typename Work>
Times timeCalls(int samples, Work work) {
  std::vector<double> cpu;
  for (int i = 0; i < samples; ++i) {
    double before = threadCpuMs();
    work();
    cpu.push_back(threadCpuMs() - before);
  }
  std::sort(cpu.begin(), cpu.end());
  return {cpu[cpu.size() / 2], cpu.back()};
}

void timeSamples(const char* label, int samples, const WebServer& server) {
  // One sample every 3 s: a millisecond of CPU per sample is 1/30 of a percent of a core.
  auto show = [label](const char* way, Times times, const MetricsFigures& figures) {
    std::printf(
        "%-20s %-26s median %8.3f ms  max %8.3f ms  (%.3f %% of a core)  pid conns %lld, os conns %lld\n",
        label, way, times.median, times.max, times.median / 30.0, static_cast<long long>(figures.pidConns),
        static_cast<long long>(figures.osConns));
  };
  CpuCounters counters;
  MetricsFigures figures;
  // As the program samples: the server tells its own sockets.
  SocketCount own = [&server] { return static_cast<std::int64_t>(server.heldSockets()); };
  show("server's count, summaries", timeCalls(samples, [&] { figures = sampleMetrics(counters, own); }),
       figures);
  // With nobody to tell: the walk of every socket and descriptor.
  show("walk of the tables", timeCalls(samples, [&] { figures = sampleMetrics(counters); }), figures);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t connections = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  const int samples = std::max(1, argc > 2 ? std::atoi(argv[2]) : 21);
  if (!raiseLimitTo(static_cast<rlim_t>(connections) + 1000)) {
    std::fprintf(stderr, "can't raise the descriptor limit to %zu (run as root)\n", connections + 1000);
    return 1;
  }

  // The child first, before this process has threads.
  int toChild[2];
  int fromChild[2];
  if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return 1;
  pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::close(toChild[1]);
    ::close(fromChild[0]);
    holdClients(toChild[0], fromChild[1], connections);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);

  WebRouter router;
  WebServer server(dispatcher(router), {.port = 0});
  if (auto listening = server.listen(); !listening) {
    std::fprintf(stderr, "%s\n", listening.error().c_str());
    return 1;
  }
  std::thread serving([&server] { server.run(); });

  timeSamples("0 connections:", samples, server);

  const std::size_t idle = openDescriptors();
  std::uint16_t port = server.port();
  char done = 0;
  if (::write(toChild[1], &port, sizeof port) != sizeof port || ::read(fromChild[0], &done, 1) != 1) {
    std::fprintf(stderr, "the clients failed\n");
    return 1;
  }
  // Every connection accepted.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (openDescriptors() < idle + connections) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "only %zu of %zu connections accepted\n", openDescriptors() - idle, connections);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  char label[64];
  std::snprintf(label, sizeof label, "%zu connections:", connections);
  timeSamples(label, samples, server);

  ::close(toChild[1]);
  ::waitpid(child, nullptr, 0);
  server.stop();
  serving.join();
  return 0;
}
