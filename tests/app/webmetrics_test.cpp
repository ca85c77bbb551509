// The metrics page "/monitor": its route, its JSON figures and page, and the sampling from
// /proc.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>

#include "base/tcpsockets.h"
#include "web_fixture.h"

using namespace webtest;

TEST(WebMetrics, RouteAnswersGetByAcceptAndRefusesHead) {
  const std::vector<DispatchCase> cases = {
      {get("/monitor", "GET", "Accept: application/json\r\n"),
       "HTTP/1.1 200 OK",
       {{"Content-Type", "application/json"}, {"Access-Control-Allow-Origin", cors}},
       std::nullopt},
      {get("/monitor", "GET", "Accept: application/json, text/plain\r\n"),
       "HTTP/1.1 200 OK",
       {{"Content-Type", "text/html; charset=utf-8"}},
       std::string(monitorPage())},
      {get("/monitor/"),
       "HTTP/1.1 200 OK",
       {{"Content-Type", "text/html; charset=utf-8"}},
       std::string(monitorPage())},
  };
  for (const DispatchCase& c : cases) expectAnswer(answerOne(c.request), c);

  // The metrics page refuses HEAD, without "Allow".
  Answer monitor = answerOne(get("/monitor", "HEAD"), true);
  EXPECT_EQ(monitor.statusLine, "HTTP/1.1 405 Method Not Allowed");
  EXPECT_EQ(monitor.header("Allow"), absent);
  EXPECT_EQ(monitor.header("Access-Control-Allow-Origin"), cors);
  EXPECT_EQ(monitor.header("Content-Length"), "18");
}

TEST(WebMetrics, JsonHasTheMembersInOrderAndThePageStandsAlone) {
  Answer answer = answerOne(get("/monitor", "GET", "Accept: application/json\r\n"));
  EXPECT_TRUE(std::regex_match(
      answer.body, std::regex(R"(\{"pid":\{"cpu":[0-9.e+-]+,"ram":[1-9][0-9]*,"conns":[0-9]+\},)"
                              R"("os":\{"cpu":[0-9.e+-]+,"ram":[1-9][0-9]*,"total_ram":[1-9][0-9]*,)"
                              R"("load_avg":[0-9.e+-]+,"conns":[0-9]+\}\})")))
      << answer.body;

  Answer page = answerOne(get("/monitor"));
  EXPECT_NE(page.body.find("<title>Monitor</title>"), std::string::npos);
  EXPECT_NE(page.body.find("<h1>Monitor</h1>"), std::string::npos);
  // Works without the internet: nothing is loaded from other hosts.
  EXPECT_EQ(page.body.find("http://"), std::string::npos);
  EXPECT_EQ(page.body.find("https://"), std::string::npos);
  EXPECT_EQ(page.body.find("//cdn"), std::string::npos);
}

// The page is the file web/monitor/monitor.html, served over a socket byte for byte.
TEST(WebMetrics, PageIsTheFileUnderWebByteForByte) {
  std::ifstream in(std::string(QUARNO_SOURCE_DIR) + "/web/monitor/monitor.html", std::ios::binary);
  ASSERT_TRUE(in) << "web/monitor/monitor.html is missing";
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_NE(file.find("<title>Monitor</title>"), std::string::npos);
  EXPECT_EQ(monitorPage(), file);

  RunningServer server(fixtureRouter());
  Client client(server.port());
  client.send(get("/monitor"));
  std::optional<Answer> answer = client.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(answer->header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(answer->header("Content-Length"), std::to_string(file.size()));
  EXPECT_TRUE(answer->body == file) << "the served page differs from the file";
}

TEST(WebMetrics, SampleReadsTheProcessAndTheMachine) {
  CpuCounters counters;
  MetricsFigures first = sampleMetrics(counters);
  EXPECT_GT(first.pidRam, 1 << 20);
  EXPECT_GT(first.osTotalRam, first.osRam);
  EXPECT_GT(first.osRam, 0);
  EXPECT_GE(first.osCpu, 0);
  EXPECT_LE(first.osCpu, 100);
  EXPECT_GE(first.pidCpu, 0);

  // A listening socket, then a connection to it whose other end waits in the backlog: each
  // adds one TCP socket of this process.
  std::int64_t before = sampleMetrics(counters).pidConns;
  WebServer server(dispatcher(fixtureRouter()), {.port = 0});
  ASSERT_TRUE(server.listen());
  EXPECT_EQ(sampleMetrics(counters).pidConns, before + 1);
  {
    Client client(server.port());
    MetricsFigures during = sampleMetrics(counters);
    EXPECT_EQ(during.pidConns, before + 2);
    EXPECT_GE(during.osConns, during.pidConns + 1);
  }

  MetricsFigures figures;
  figures.pidCpu = 0.25;
  figures.pidRam = 1000;
  figures.pidConns = 2;
  figures.osCpu = 12.5;
  figures.osRam = 3000;
  figures.osTotalRam = 8000;
  figures.osLoadAvg = 0.5;
  figures.osConns = 9;
  EXPECT_EQ(
      metricsJson(figures),
      R"({"pid":{"cpu":0.25,"ram":1000,"conns":2},"os":{"cpu":12.5,"ram":3000,"total_ram":8000,"load_avg":0.5,"conns":9}})");
}

namespace {

// A TCP socket of the test's own, closed with the object.
struct TestSocket {
  explicit TestSocket(int family) : fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~TestSocket() {
    if (fd >= 0) ::close(fd);
  }
  TestSocket(const TestSocket&) = delete;
  TestSocket& operator=(const TestSocket&) = delete;
  int fd;
};

// Binds `socket` to the loopback address of its family on a free port and listens; the port,
// or 0 where that family can't be used here.
std::uint16_t listenOnLoopback(const TestSocket& socket, int family) {
  sockaddr_storage address{};
  socklen_t length = 0;
  if (family == AF_INET6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    length = sizeof v6;
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof v4;
  }
  if (socket.fd < 0 || ::bind(socket.fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(socket.fd, 64) != 0 ||
      ::getsockname(socket.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 0;
  }
  return ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                                  : reinterpret_cast<sockaddr_in&>(address).sin_port);
}

bool connectTo(const TestSocket& socket, int family, std::uint16_t port) {
  if (family == AF_INET6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(port);
    return ::connect(socket.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return ::connect(socket.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

// As the program samples: the process's figure is what the server tells (its listening socket
// and its connections), and the machine's, from the kernel's summaries and diagnostics, is the
// number of sockets that /proc/net/tcp and tcp6 list, in every state they list.
TEST(WebMetrics, SampleCountsTheServersSocketsAndEveryListedSocketOfTheMachine) {
  RunningServer server(fixtureRouter());
  SocketCount own = [&server] { return static_cast<std::int64_t>(server.heldSockets()); };
  std::vector<Client> clients;
  for (int i = 0; i < 50; ++i) clients.emplace_back(server.port());
  for (int i = 0; i < 500 && server.heldSockets() < 51; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server.heldSockets(), 51u);

  // Sockets in the states that the summaries count apart or leave out: an IPv6 listener with a
  // connection (where the machine has IPv6), connections in TIME_WAIT, and half-open ones,
  // which a listener that waits for the first data keeps as requests.
  TestSocket listener6(AF_INET6), client6(AF_INET6);
  if (std::uint16_t port6 = listenOnLoopback(listener6, AF_INET6)) {
    ASSERT_TRUE(connectTo(client6, AF_INET6, port6));
  }
  TestSocket waiting(AF_INET);
  int seconds = 30;
  ASSERT_EQ(::setsockopt(waiting.fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds), 0);
  std::uint16_t waitingPort = listenOnLoopback(waiting, AF_INET);
  ASSERT_NE(waitingPort, 0);
  std::vector<std::unique_ptr<TestSocket>> halfOpen;
  for (int i = 0; i < 3; ++i) {
    halfOpen.push_back(std::make_unique<TestSocket>(AF_INET));
    ASSERT_TRUE(connectTo(*halfOpen.back(), AF_INET, waitingPort));
  }
  for (int i = 0; i < 4; ++i) {
    Client closing(server.port());  // closed first by this side, which then waits in TIME_WAIT
  }

  // The server closes its ends of the closed connections when it reads their end.
  for (int i = 0; i < 1000 && server.heldSockets() != 51; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server.heldSockets(), 51u);

  CpuCounters counters;
  // Other programs (and tests running beside this one) open and close sockets meanwhile, even
  // between two readings that find the same number: the sample must agree with the tables at
  // a moment when they stood still around it. A sample that is off by a kind of socket never
  // agrees.
  bool compared = false;
  std::string seen;
  for (int attempt = 0; attempt < 300 && !compared; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(20ms);
    std::optional<TcpSocketCounts> before = tableTcpSockets();
    MetricsFigures figures = sampleMetrics(counters, own);
    std::optional<TcpSocketCounts> after = tableTcpSockets();
    ASSERT_TRUE(before && after);
    EXPECT_EQ(figures.pidConns, 51);
    seen = std::to_string(before->machine) + ", " + std::to_string(figures.osConns) + ", " +
           std::to_string(after->machine);
    if (before->machine != after->machine || figures.osConns != before->machine) continue;
    compared = true;
    EXPECT_GE(figures.osConns, 51 + 50 + 3 + 3 + 4);
  }
  EXPECT_TRUE(compared) << "the sample never agreed with the tables around it; last tables, sample, tables: "
                        << seen;

  // The sampling task takes the same figures.
  MetricsSampler sampler(std::chrono::milliseconds(3000), own);
  EXPECT_EQ(sampler.latest().pidConns, 51);
}
