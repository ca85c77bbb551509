// The real program in web mode on port 8000 against the device simulator: raw requests over
// real sockets, the start and failure lines, and requests that wait for a silent device.

#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <regex>
#include <thread>

#include "base/embedded.h"
#include "web_quarno.h"

namespace quarno {
namespace {

using namespace std::chrono_literals;
using webtest::Answer;
using webtest::Client;

using test::ask;
using test::request;
using test::WebQuarno;
using webtest::OnPort8000;
constexpr std::uint16_t port = test::webPort;

const EmbeddedFile* embedded(std::string_view path) {
  for (const EmbeddedFile& file : embeddedFiles()) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

const EmbeddedFile* embeddedWith(std::string_view prefix, std::string_view suffix) {
  for (const EmbeddedFile& file : embeddedFiles()) {
    if (file.path.starts_with(prefix) && file.path.ends_with(suffix)) return &file;
  }
  return nullptr;
}

// One program for the whole suite.
class WebMode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    unavailable_ = webtest::port8000Unavailable();
    if (unavailable_.empty()) quarno_ = new WebQuarno();
  }
  static void TearDownTestSuite() {
    delete quarno_;
    quarno_ = nullptr;
  }
  void SetUp() override {
    if (!unavailable_.empty()) GTEST_SKIP() << unavailable_;
  }
  static WebQuarno* quarno_;
  static std::string unavailable_;
};
WebQuarno* WebMode::quarno_ = nullptr;
std::string WebMode::unavailable_;

// One request for each piece that web mode puts together: the limits and the method check of
// the transport, the cross-origin stage, each route in the table with the shared objects behind
// it, and the answers of the frame when no route takes a request. The answers' details are the
// in-process tests' business.
TEST_F(WebMode, EveryPieceIsWiredIn) {
  struct Case {
    std::string request;
    std::string statusLine;
    std::vector<std::pair<std::string, std::optional<std::string>>> headers;
    std::optional<std::string> bodyPattern;
  };
  const std::string cors = "*";
  const std::vector<Case> cases = {
      {"POST /settings HTTP/1.1\r\nHost: x\r\nContent-Length: 4194305\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large",
       {{"Access-Control-Allow-Origin", std::nullopt}},
       std::nullopt},
      {request("get", "/"),
       "HTTP/1.1 400 Bad Request",
       {{"Access-Control-Allow-Origin", std::nullopt}},
       "Invalid http method"},
      {request("OPTIONS", "/cmd/~I", "Access-Control-Request-Headers: id\r\n"),
       "HTTP/1.1 204 No Content",
       {{"Access-Control-Allow-Origin", cors}, {"Access-Control-Allow-Headers", "id"}},
       ""},
      {request("GET", "/monitor", "Accept: application/json\r\n"),
       "HTTP/1.1 200 OK",
       {{"Content-Type", "application/json"}, {"Access-Control-Allow-Origin", cors}},
       R"(\{"pid":\{.*\}\})"},
      {request("GET", "/SETTINGS"),
       "HTTP/1.1 200 OK",
       {{"Content-Type", "application/json"}},
       R"(\{"ConEn":false,"ConUID":"","ConDev":"[0-9a-f-]{36}","ConAlias":"QUARNO-1",.*\})"},
      {request("GET", "/cmd/~I"),
       "HTTP/1.1 200 OK",
       {{"Access-Control-Allow-Origin", cors}},
       "~IQUARNO-1 Q1-004711 rev\\.C 2024-01-15 v1\\.0\\.3"},
      {request("GET", "/uptime"), "HTTP/1.1 200 OK", {}, R"(\d+)"},
      {request("DELETE", "/settings"),
       "HTTP/1.1 405 Method Not Allowed",
       {{"Allow", "GET, HEAD, POST"}},
       "Method Not Allowed"},
      {request("GET", "/Index.html"),
       "HTTP/1.1 404 Not Found",
       {{"Access-Control-Allow-Origin", cors}},
       "Cannot GET /Index\\.html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 80));
    Answer answer = ask(c.request);
    EXPECT_EQ(answer.statusLine, c.statusLine);
    for (const auto& [name, value] : c.headers) EXPECT_EQ(answer.header(name), value) << name;
    if (c.bodyPattern) {
      EXPECT_TRUE(std::regex_match(answer.body, std::regex(*c.bodyPattern))) << answer.body;
    }
  }

  // The temperature of the poller's first reading.
  ASSERT_TRUE(test::waitUntil([] { return ask(request("GET", "/cmd/~G")).status() == 200; }));
  EXPECT_TRUE(std::regex_match(ask(request("GET", "/cmd/~G")).body, std::regex(R"(-?\d+\.\d)")));
}

TEST_F(WebMode, DashboardFilesFromTheCompiledInSet) {
  Answer forbidden = ask(request("GET", "/static/css"));
  const EmbeddedFile* index = embedded("web/build/index.html");
  if (index == nullptr) {
    // No dashboard was built into this program: every file path is unknown.
    EXPECT_EQ(ask(request("GET", "/")).statusLine, "HTTP/1.1 404 Not Found");
    GTEST_SKIP() << "no dashboard files embedded";
  }
  Answer page = ask(request("GET", "/"));
  EXPECT_EQ(page.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(page.header("Content-Type"), "text/html");
  EXPECT_EQ(page.header("Content-Length"), std::to_string(index->data.size()));
  EXPECT_EQ(page.body, index->data);
  for (const char* name : {"Last-Modified", "ETag", "Cache-Control"}) EXPECT_FALSE(page.header(name)) << name;

  Answer head = ask(request("HEAD", "/"), true);
  EXPECT_EQ(head.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(head.header("Content-Length"), page.header("Content-Length"));
  EXPECT_EQ(head.body, "");

  EXPECT_EQ(ask(request("GET", "/index.html?v=2")).body, index->data);

  if (embeddedWith("web/build/static/css/", ".css")) {
    EXPECT_EQ(forbidden.statusLine, "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(forbidden.body, "Forbidden");
  }
  if (const EmbeddedFile* script = embeddedWith("web/build/static/js/", ".js")) {
    Answer answer = ask(request("GET", std::string(script->path.substr(9))));
    EXPECT_EQ(answer.header("Content-Type"), "application/javascript");
    EXPECT_EQ(answer.body.size(), script->data.size());
  }
  if (const EmbeddedFile* map = embeddedWith("web/build/static/js/", ".js.map")) {
    Answer answer = ask(request("GET", std::string(map->path.substr(9))));
    EXPECT_EQ(answer.header("Content-Type"), "application/octet-stream");
  }
}

TEST_F(WebMode, PipelinedRequestsWaitForTheDeviceInOrder) {
  // Pipelined: answered in the order sent, the slow device commands included.
  Client client(port);
  client.send(request("GET", "/cmd/~I") + request("GET", "/nothing") + request("GET", "/settings") +
              request("GET", "/cmd/~Uhello"));
  std::vector<std::string> bodies;
  for (int i = 0; i < 4; ++i) {
    auto answer = client.receive();
    ASSERT_TRUE(answer);
    bodies.push_back(answer->body);
  }
  EXPECT_EQ(bodies[0], "~IQUARNO-1 Q1-004711 rev.C 2024-01-15 v1.0.3");
  EXPECT_EQ(bodies[1], "Cannot GET /nothing");
  EXPECT_EQ(bodies[2].front(), '{');
  EXPECT_EQ(bodies[3], "~Ahello");
}

TEST_F(WebMode, AnswersOnEveryIpv4Address) {
  // Another address of this machine than a loopback one (127.0.0.0/8), if it has any.
  std::string other;
  ifaddrs* addresses = nullptr;
  if (::getifaddrs(&addresses) == 0) {
    for (ifaddrs* a = addresses; a != nullptr; a = a->ifa_next) {
      if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
      in_addr_t address = ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
      if ((address >> 24) == 127) continue;
      char text[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
      other = text;
      break;
    }
    ::freeifaddrs(addresses);
  }
  if (other.empty()) GTEST_SKIP() << "no IPv4 address besides the loopback";
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, other.c_str(), &address.sin_addr);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << other;
  std::string bytes = request("GET", "/uptime");
  EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  char reply[64] = {};
  EXPECT_GT(::recv(fd, reply, sizeof reply - 1, 0), 0);
  EXPECT_TRUE(std::string_view(reply).starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  ::close(fd);
}

class WebModeStart : public OnPort8000 {};

TEST_F(WebModeStart, PortTakenEndsWithTheFailureLineAndStatus0) {
  // Something else listens on port 8000 of every address.
  int fd = webtest::bindEveryAddress(port, true);
  ASSERT_GE(fd, 0) << std::strerror(errno);

  WebQuarno quarno({.waitForPort = false});
  EXPECT_EQ(quarno.process->wait(), 0);
  ::close(fd);

  std::vector<std::string> lines = test::lines(quarno.stderrText());
  const std::regex start(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d webserver started on http://localhost:8000)");
  const std::regex failure(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d listen tcp :8000: bind: address already in use)");
  auto startLine =
      std::find_if(lines.begin(), lines.end(), [&](auto& l) { return std::regex_match(l, start); });
  ASSERT_NE(startLine, lines.end()) << quarno.stderrText();
  ASSERT_NE(startLine + 1, lines.end()) << quarno.stderrText();
  EXPECT_TRUE(std::regex_match(*(startLine + 1), failure)) << *(startLine + 1);
}

// With the log switch, the web server's lines go to quarno.log from the first: the file is
// open before the server starts, every time.
TEST_F(WebModeStart, WithTheLogSwitchTheStartAndItsFailureGoToTheLogFile) {
  int fd = webtest::bindEveryAddress(port, true);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE(run);
    WebQuarno quarno({.arguments = {"-l"}, .waitForPort = false});
    EXPECT_EQ(quarno.process->wait(), 0);
    EXPECT_EQ(quarno.stderrText(), "");
    std::string log = test::readFile(quarno.dir() / "quarno.log");
    EXPECT_NE(log.find(" webserver started on http://localhost:8000\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" listen tcp :8000: bind: address already in use\n"), std::string::npos) << log;
  }
  ::close(fd);
}

class WebModeDevice : public OnPort8000 {};

TEST_F(WebModeDevice, RequestsWaitingForASilentDeviceDontStallOthers) {
  WebQuarno quarno({.simulator = {"--silent"}});
  // 50 connections wait for the device, each exchange a second in turn.
  std::vector<Client> waiting;
  for (int i = 0; i < 50; ++i) {
    waiting.emplace_back(port);
    waiting.back().send(request("GET", "/cmd/~I"));
  }
  for (int round = 0; round < 20; ++round) {
    Client other(port);
    auto started = std::chrono::steady_clock::now();
    other.send(request("GET", round % 2 ? "/uptime" : "/settings"));
    auto answer = other.receive(false, 5s);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->statusLine, "HTTP/1.1 200 OK");
    EXPECT_LT(took, 500ms);
  }
  // The first in line gets the silent device's answer after its reply wait.
  std::optional<Answer> first;
  ASSERT_TRUE(test::waitUntil(
      [&] {
        for (Client& client : waiting) {
          if ((first = client.receive(false, 1ms))) return true;
        }
        return false;
      },
      30s));
  EXPECT_EQ(first->body, "Err");
}

// Clients that send a device command and close at once, with a device that takes 0.6 s per
// answer (well inside the reply wait, also on a loaded machine): their commands never reach the device, their
// sockets close at once, and the poller goes on reading the temperature every two seconds.
TEST_F(WebModeDevice, DepartedClientsCostNoExchangeAndDontHoldUpTheReadings) {
  WebQuarno quarno({.simulator = {"--delay", "600"}});
  test::Simulator& device = quarno.simulator();
  ASSERT_TRUE(test::waitUntil([] { return ask(request("GET", "/cmd/~G")).status() == 200; }));
  auto count = [&](std::string_view command) {
    auto received = device.commands();
    return static_cast<std::size_t>(std::count(received.begin(), received.end(), command));
  };
  // The first good reading's state report starts the cloud thread, whose wake-up sockets stay
  // open: the sockets are counted once that report is long done, two readings later.
  const std::size_t firstReadings = count("~G");
  ASSERT_TRUE(test::waitUntil([&] { return count("~G") >= firstReadings + 2; }, 10s));
  const std::size_t sockets = quarno.sockets();
  const std::size_t infoBefore = count("~I");

  for (int n = 0; n < 40; ++n) {
    Client client(port);
    client.send(request("GET", "/cmd/~I"));
  }
  EXPECT_TRUE(test::waitUntil([&] { return quarno.sockets() <= sockets; }, 5s))
      << quarno.sockets() << " sockets, " << sockets << " before the clients came";
  const std::size_t readings = count("~G");
  EXPECT_TRUE(test::waitUntil([&] { return count("~G") >= readings + 3; }, 10s))
      << "readings held up behind the departed clients' commands";
  // Only an exchange that had started before its client was seen to leave reaches the device.
  EXPECT_LE(count("~I") - infoBefore, 2u);
  EXPECT_TRUE(test::waitUntil([] { return ask(request("GET", "/cmd/~G")).status() == 200; }, 5s));
}

// The program under pressure: the memory of an address-space limit, the descriptors of a low
// descriptor limit.
class WebModeUnderPressure : public OnPort8000 {};

// 200 clients that each send a 4 MiB body but its last byte and then stall would need 800 MiB;
// under a 1 GB address-space limit the program keeps to its body budget and refuses the rest.
TEST_F(WebModeUnderPressure, BodiesBeyondTheBudgetAreRefusedInsteadOfEndingTheProgram) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory doesn't fit under the address-space limit";
#endif
  WebQuarno quarno({.wrapper = {"prlimit", "--as=1000000000", "--"}});
  constexpr std::size_t bodySize = 4194304;
  const std::string header =
      "POST /settings HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(bodySize) + "\r\n\r\n";
  const std::string chunk(256 * 1024, 'x');

  struct Sender {
    Client client;
    std::size_t sent = 0;   // body bytes
    bool answered = false;  // or closed
    std::string reply = {};
  };
  std::vector<Sender> senders;
  for (int n = 0; n < 200; ++n) {
    senders.push_back({Client(port)});
    senders.back().client.send(header);
  }
  // Feed every body but its last byte, without blocking on any one client.
  auto unfinished = [&] {
    return std::any_of(senders.begin(), senders.end(),
                       [&](const Sender& s) { return !s.answered && s.sent < bodySize - 1; });
  };
  auto deadline = std::chrono::steady_clock::now() + 120s;
  while (unfinished() && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> ready;
    for (Sender& s : senders) {
      short events = s.answered ? 0 : POLLIN;
      if (!s.answered && s.sent < bodySize - 1) events |= POLLOUT;
      ready.push_back({s.client.fd(), events, 0});
    }
    if (::poll(ready.data(), ready.size(), 1000) <= 0) continue;
    for (std::size_t i = 0; i < senders.size(); ++i) {
      Sender& s = senders[i];
      if (ready[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buffer[4096];
        ssize_t n = ::recv(s.client.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) s.reply.append(buffer, static_cast<std::size_t>(n));
        if (n == 0 || (n < 0 && errno != EAGAIN) || s.reply.find("\r\n\r\n") != std::string::npos)
          s.answered = true;
      }
      if (!s.answered && (ready[i].revents & POLLOUT)) {
        std::size_t want = std::min(chunk.size(), bodySize - 1 - s.sent);
        ssize_t n = ::send(s.client.fd(), chunk.data(), want, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) s.sent += static_cast<std::size_t>(n);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) s.answered = true;
      }
    }
  }
  ASSERT_FALSE(unfinished()) << "the clients couldn't deliver their bodies";

  EXPECT_EQ(quarno.process->wait(0ms), std::nullopt) << "the program ended: " << quarno.stderrText();
  std::size_t refused = 0, held = 0;
  for (const Sender& s : senders) {
    if (s.reply.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) ++refused;
    if (!s.answered) ++held;
  }
  // 64 MiB of bodies fit, 16 of these; a request that was refused has been answered.
  EXPECT_GE(refused, 150u);
  EXPECT_LE(held, 16u);
  EXPECT_EQ(ask(request("GET", "/uptime")).status(), 200);
  // Completing a held body stores it (the record itself is rejected: it isn't a record).
  for (Sender& s : senders) {
    if (s.answered) continue;
    s.client.send("x");
    auto answer = s.client.receive();
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->status(), 503);
    break;
  }
}

// 400 idle connections under a limit of 256 descriptors: the program keeps descriptors for the
// device, the settings and the log, answers new requests by closing the longest idle
// connections, and goes on reading the temperature.
TEST_F(WebModeUnderPressure, IdleConnectionsNeverTakeTheLastDescriptors) {
  WebQuarno quarno({.wrapper = {"prlimit", "--nofile=256:256", "--"}});
  ASSERT_TRUE(test::waitUntil([] { return ask(request("GET", "/cmd/~G")).status() == 200; }));
  std::vector<Client> idle;
  for (int n = 0; n < 400; ++n) idle.emplace_back(port);

  Client fresh(port);
  fresh.send(request("GET", "/uptime"));
  auto uptime = fresh.receive();
  ASSERT_TRUE(uptime) << "a new request went unanswered";
  EXPECT_EQ(uptime->status(), 200);
  // The device is opened for every exchange: it still gets its descriptor.
  EXPECT_EQ(ask(request("GET", "/cmd/~I")).body, "~IQUARNO-1 Q1-004711 rev.C 2024-01-15 v1.0.3");
  const std::size_t readings = quarno.simulator().commands().size();
  EXPECT_TRUE(test::waitUntil([&] { return quarno.simulator().commands().size() >= readings + 2; }));
  EXPECT_EQ(ask(request("GET", "/cmd/~G")).status(), 200);
  EXPECT_EQ(quarno.process->wait(0ms), std::nullopt);
}

// 400 connections that each sent one byte of a request and then nothing, under a limit of 256
// descriptors: none of them waits for a next request, yet new clients are answered, each in
// the place of the longest stalled one.
TEST_F(WebModeUnderPressure, StalledRequestsNeverLockOutNewClients) {
  WebQuarno quarno({.wrapper = {"prlimit", "--nofile=256:256", "--"}});
  ASSERT_TRUE(test::waitUntil([] { return ask(request("GET", "/cmd/~G")).status() == 200; }));
  std::vector<Client> stalled;
  for (int n = 0; n < 400; ++n) {
    stalled.emplace_back(port);
    stalled.back().send("G");
  }
  for (int round = 0; round < 5; ++round) {
    Client fresh(port);
    fresh.send(request("GET", "/uptime"));
    auto uptime = fresh.receive();
    ASSERT_TRUE(uptime) << "a new client went unanswered in round " << round;
    EXPECT_EQ(uptime->status(), 200);
  }
  EXPECT_EQ(ask(request("GET", "/cmd/~I")).body, "~IQUARNO-1 Q1-004711 rev.C 2024-01-15 v1.0.3");
  EXPECT_EQ(quarno.process->wait(0ms), std::nullopt);
}

// A burst of 600 connections back to back under a limit of 200 descriptors, each asking the
// device at once, and the oldest ones asking again, so that connections chosen to make room
// turn busy before they can be closed. The connections never pass the cap into the descriptors
// kept for the rest of the program: every reading of the poller succeeds.
TEST_F(WebModeUnderPressure, ABurstOfConnectionsNeverPassesTheCap) {
  WebQuarno quarno({.wrapper = {"prlimit", "--nofile=200:200", "--"}, .arguments = {"-v"}});
  ASSERT_TRUE(test::waitUntil([] { return ask(request("GET", "/cmd/~G")).status() == 200; }));
  // The cap, as the sockets of a table filled one idle connection at a time: the listener and
  // the connections.
  std::size_t full = 0;
  {
    std::vector<Client> idle;
    for (int n = 0; n < 300; ++n) {
      idle.emplace_back(port);
      if (n % 50 == 49) std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(300ms);
    full = quarno.sockets();
  }
  ASSERT_TRUE(test::waitUntil([&] { return quarno.sockets() <= 3; }));

  std::atomic<bool> sampling{true};
  std::size_t peakSockets = 0, peakAll = 0;
  std::thread sampler([&] {
    while (sampling) {
      WebQuarno::Descriptors now = quarno.descriptors();
      peakSockets = std::max(peakSockets, now.sockets);
      peakAll = std::max(peakAll, now.all);
    }
  });
  const std::size_t logBefore = quarno.stderrText().size();
  std::vector<Client> burst;
  std::size_t oldest = 0;
  for (int n = 0; n < 600; ++n) {
    try {
      burst.emplace_back(port);
      burst.back().send(request("GET", "/cmd/~I"));
    } catch (const std::exception&) {
      // refused: the place it would take isn't there
    }
    // The oldest connection, the first to be chosen to make room, asks again.
    if (burst.size() > 100) {
      try {
        burst[oldest++].send(request("GET", "/cmd/~I"));
      } catch (const std::exception&) {
        // closed to make room meanwhile
      }
    }
  }
  // Three beats of the poller with the table full.
  std::this_thread::sleep_for(6500ms);
  sampling = false;
  sampler.join();
  const std::string log = quarno.stderrText().substr(logBefore);
  std::cout << "full table " << full << " sockets; at the burst's peak " << peakSockets << " sockets, "
            << peakAll << " of 200 descriptors\n";

  // Beyond the full table: at most a newcomer being turned away and a metrics sample's socket.
  EXPECT_LE(peakSockets, full + 2) << "the connections passed the cap";
  EXPECT_EQ(log.find("Temp: Err"), std::string::npos) << "a reading failed:\n" << log;
  EXPECT_NE(log.find("Temp: "), std::string::npos) << "no reading during the burst:\n" << log;
  burst.clear();
  EXPECT_EQ(ask(request("GET", "/cmd/~I")).body, "~IQUARNO-1 Q1-004711 rev.C 2024-01-15 v1.0.3");
  EXPECT_EQ(quarno.process->wait(0ms), std::nullopt);
}

// A client with a receive buffer of 1 KB that asks for the largest compiled-in file and reads
// nothing: the answer stalls on its window.
int nonReadingClient(const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int small = 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  const std::string bytes = request("GET", target);
  if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    ::close(fd);
    throw std::runtime_error("send failed");
  }
  return fd;
}

// 200 such clients under a limit of 200 descriptors fill the table with answers that can't go
// out; new clients are still answered, each in the place of the longest stalled one.
TEST_F(WebModeUnderPressure, ClientsThatNeverReadTheirAnswersNeverLockOutNewClients) {
  const EmbeddedFile* largest = nullptr;
  for (const EmbeddedFile& file : embeddedFiles()) {
    if (largest == nullptr || file.data.size() > largest->data.size()) largest = &file;
  }
  if (largest == nullptr || largest->data.size() < 1000000)
    GTEST_SKIP() << "no large dashboard file embedded";
  const std::string target = std::string(largest->path.substr(std::string_view("web/build").size()));

  WebQuarno quarno({.wrapper = {"prlimit", "--nofile=200:200", "--"}});
  ASSERT_TRUE(test::waitUntil([] { return ask(request("GET", "/cmd/~G")).status() == 200; }));
  std::vector<int> nonReaders;
  for (int n = 0; n < 200; ++n) {
    try {
      nonReaders.push_back(nonReadingClient(target));
    } catch (const std::exception&) {
    }
  }
  std::this_thread::sleep_for(500ms);
  std::size_t answered = 0;
  for (int round = 0; round < 5; ++round) {
    Client fresh(port);
    fresh.send(request("GET", "/uptime"));
    auto uptime = fresh.receive(false, 5s);
    if (uptime && uptime->status() == 200) ++answered;
  }
  std::cout << "table of " << nonReaders.size() << " non-readers: " << answered
            << " of 5 new clients answered\n";
  EXPECT_EQ(answered, 5u) << "new clients were locked out";
  for (int fd : nonReaders) ::close(fd);
  EXPECT_EQ(quarno.process->wait(0ms), std::nullopt);
}

}  // namespace
}  // namespace quarno
