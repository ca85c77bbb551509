// The device link against the device simulator on a pseudo-terminal.

#include "device/serial.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "device_sim.h"

namespace quarno {
namespace {

using namespace std::chrono_literals;
using test::Fd;
using test::Simulator;

std::size_t entriesIn(const char* directory) {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator(directory), std::filesystem::directory_iterator()));
}

template <typename F>
std::chrono::milliseconds timeOf(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// A device link task of its own on the given port; the channel lives as long as the process,
// like the task that waits on it.
DeviceChannel& startLink(const std::string& port) {
  auto* channel = new DeviceChannel;
  std::thread(serialWorker, port, std::ref(*channel)).detach();
  return *channel;
}

TEST(AnswerFromReply, CutsTheAnswerAtTheExpectedPrefix) {
  struct Case {
    std::string command, reply, answer;
  } cases[] = {
      {"~G", "~G23.5\n", "~G23.5"},
      {"~I", "xy~Ia b c d e\n", "~Ia b c d e"},
      {"~G", "~G23.5\r\n", "~G23.5\r"},
      {"~U12", "~A12\n", "~A12"},
      {"~U12", "~U12\n", "Err"},  // an answer to "~U" must begin "~A"
      {"~W", "~Fdone\n", "~Fdone"},
      {"~W", "~Wdone\n", "Err"},
      {"~Xyz", "..~Xok~Xagain\n", "~Xok~Xagain"},  // from the first occurrence
      {"~G", "", "Err"},                           // no reply
      {"~G", "~g23.5\n", "Err"},                   // the prefix is case-sensitive
      {"~", "~\n", "Err"},                         // no prefix to expect
      {"", "\n", "Err"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answerFromReply(c.command, c.reply), c.answer) << c.command << " / " << c.reply;
  }
}

// One simulator and one device link task for the whole suite; each test sets the simulator's
// behaviour through its control file.
class DeviceLink : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim = new Simulator;
    link = &startLink(sim->port());
  }
  static void TearDownTestSuite() {
    delete sim;
    sim = nullptr;
  }
  void TearDown() override { sim->clearControl(); }

  static Simulator* sim;
  static DeviceChannel* link;
};
Simulator* DeviceLink::sim = nullptr;
DeviceChannel* DeviceLink::link = nullptr;

TEST_F(DeviceLink, SendrecvGivesTheAnswerOfTheFirstLine) {
  struct Case {
    std::string behaviour, command, answer;
  } cases[] = {
      {"answer=~G23.5", "~G", "~G23.5"},
      {"garbage=xy", "~I", "~IQUARNO-1 Q1-004711 rev.C 2024-01-15 v1.0.3"},
      {"crlf\nanswer=~G23.5", "~G", "~G23.5\r"},
      {"two-lines\nanswer=~G23.5\nsecond=~G99.9", "~G", "~G23.5"},
      {"two-lines\nanswer=noise\nsecond=~G23.5", "~G", "Err"},  // only the first line counts
      {"", "~U7", "~A7"},
      {"", "~W3", "~F3"},
      {"answer=~U7 done", "~U7", "Err"},
      {"answer=ab~A5~A6", "~U5", "~A5~A6"},
      {"", "~", "Err"},  // too short for a prefix, but the device still gets it
      {"silent", "~G", "Err"},
  };
  for (const auto& c : cases) {
    sim->control(c.behaviour);
    EXPECT_EQ(sendrecv(c.command, *link), c.answer) << "device: " << c.behaviour;
    auto received = sim->commands();
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back(), c.command) << "the device gets the command unchanged";
  }
}

TEST_F(DeviceLink, HalfALineIsNoAnswerAfterTheReplyWait) {
  sim->control("half-line\nanswer=~G23.5");
  std::string answer;
  auto took = timeOf([&] { answer = sendrecv("~G", *link); });
  EXPECT_EQ(answer, "Err");
  EXPECT_GE(took, replyWait - 100ms) << "the link gave up before the reply wait was over";
  EXPECT_LT(took, 10s);
}

TEST_F(DeviceLink, LateLineIsNeverTakenForTheNextAnswer) {
  sim->control("delay=1200");
  EXPECT_EQ(sendrecv("~U1", *link), "Err");
  // The late "~A1" arrives while the port is closed and waits in its input queue.
  sim->clearControl();
  Fd peek(::open(sim->port().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_GE(peek.get(), 0);
  ASSERT_TRUE(test::waitUntil([&] {
    int pending = 0;
    return ::ioctl(peek.get(), FIONREAD, &pending) == 0 && pending > 0;
  }));
  peek.reset();
  EXPECT_EQ(sendrecv("~U2", *link), "~A2");
}

TEST_F(DeviceLink, ConcurrentClientsEachGetTheirOwnAnswer) {
  const std::size_t before = sim->commands().size();
  constexpr int clients = 20;
  std::vector<std::future<std::string>> answers;
  std::vector<std::thread> threads;
  for (int n = 0; n < clients; ++n) {
    auto promise = std::make_shared<std::promise<std::string>>();
    answers.push_back(promise->get_future());
    // Half of them wait in sendrecv, the other half hand over a completion.
    threads.emplace_back([n, promise] {
      std::string command = "~U" + std::to_string(n);
      if (n % 2 == 0) {
        promise->set_value(sendrecv(command, *link));
      } else {
        sendrecvAsync(command, *link,
                      [promise](std::string answer) { promise->set_value(std::move(answer)); });
      }
    });
  }
  for (int n = 0; n < clients; ++n) EXPECT_EQ(answers[n].get(), "~A" + std::to_string(n));
  for (auto& t : threads) t.join();

  // One exchange at a time: every command reached the device on its own.
  auto received = sim->commands();
  std::multiset<std::string> got(received.begin() + static_cast<std::ptrdiff_t>(before), received.end());
  std::multiset<std::string> sent;
  for (int n = 0; n < clients; ++n) sent.insert("~U" + std::to_string(n));
  EXPECT_EQ(got, sent);
}

TEST(DeviceLinkPort, PortThatCantBeUsedFailsAtOnce) {
  for (std::string port : {"/dev/quarno-no-such-port", "/dev/null", "/"}) {
    std::string reply = "unset";
    auto took = timeOf([&] { reply = runExchange(port, "~G"); });
    EXPECT_EQ(reply, "") << port;
    EXPECT_LT(took, replyWait) << port << ": failed without waiting for a reply";
  }
  DeviceChannel& missing = startLink("/dev/quarno-no-such-port");
  EXPECT_EQ(sendrecv("~G", missing), "Err");
}

TEST(DeviceLinkPort, ExchangeSetsTheLineAndHoldsThePortOnlyWhileItRuns) {
  Simulator sim({"--silent"});

  // Every setting of the line table the wrong way round, plus bits that the link must keep.
  Fd own(::open(sim.port().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_GE(own.get(), 0);
  termios tio{};
  ASSERT_EQ(::tcgetattr(own.get(), &tio), 0);
  cfsetispeed(&tio, B9600);
  cfsetospeed(&tio, B9600);
  tio.c_cflag =
      (tio.c_cflag & ~(CSIZE | CLOCAL | CREAD)) | CS7 | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | HUPCL;
  tio.c_lflag |= ICANON | ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOPRT | ECHOKE | ISIG | IEXTEN | TOSTOP;
  tio.c_iflag |= IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC | IXON |
                 IXANY | IXOFF | IUTF8;
  tio.c_oflag |= OPOST | ONLCR;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 5;
  ASSERT_EQ(::tcsetattr(own.get(), TCSANOW, &tio), 0);
  own.reset();

  // While an exchange waits for its reply, the port is in exclusive mode.
  bool sawExclusive = false;
  for (int attempt = 0; attempt < 5 && !sawExclusive; ++attempt) {
    const std::size_t before = sim.commands().size();
    std::atomic<bool> done{false};
    std::thread exchanging([&] {
      EXPECT_EQ(runExchange(sim.port(), "~G"), "");
      done = true;
    });
    test::waitUntil([&] { return sim.commands().size() > before || done; });
    Fd probe(::open(sim.port().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    int exclusive = 0;
    bool inTime;
    if (probe.get() < 0) {
      // Without the privilege to pass exclusive mode, the open itself is refused.
      exclusive = errno == EBUSY;
      inTime = true;
    } else {
      ASSERT_EQ(::ioctl(probe.get(), TIOCGEXCL, &exclusive), 0);
      inTime = !done;
    }
    probe.reset();
    exchanging.join();
    if (inTime) {
      EXPECT_TRUE(exclusive) << "the port was not in exclusive mode during the exchange";
      sawExclusive = true;
    }
  }
  ASSERT_TRUE(sawExclusive) << "never caught an exchange in progress";

  // Afterwards exclusive mode is off again, and the line has the link's settings.
  Fd after(::open(sim.port().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_GE(after.get(), 0);
  int exclusive = 1;
  ASSERT_EQ(::ioctl(after.get(), TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0);
  ASSERT_EQ(::tcgetattr(after.get(), &tio), 0);
  EXPECT_EQ(cfgetispeed(&tio), speed_t(B115200));
  EXPECT_EQ(cfgetospeed(&tio), speed_t(B115200));
  EXPECT_EQ(tio.c_cflag & CSIZE, tcflag_t(CS8));
  EXPECT_EQ(tio.c_cflag & (PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
  EXPECT_EQ(
      tio.c_lflag & (ICANON | ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOPRT | ECHOKE | ISIG | IEXTEN),
      0u);
  EXPECT_EQ(tio.c_iflag & (IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL |
                           IUCLC | IXON | IXANY | IXOFF),
            0u);
  EXPECT_EQ(tio.c_oflag & OPOST, 0u);
  EXPECT_EQ(tio.c_cc[VMIN], 1);
  EXPECT_EQ(tio.c_cc[VTIME], 0);
  // Bits outside the table keep what the port had.
  EXPECT_TRUE(tio.c_cflag & HUPCL);
  EXPECT_TRUE(tio.c_lflag & TOSTOP);
  EXPECT_TRUE(tio.c_iflag & IUTF8);
  EXPECT_TRUE(tio.c_oflag & ONLCR);
}

// Runs the probe as an unprivileged user: for root, exclusive mode bars nobody.
std::vector<std::string> probeCommand(const std::string& port, const std::string& command) {
  std::vector<std::string> argv{SERIAL_PROBE, port, command};
  if (::geteuid() == 0) {
    std::vector<std::string> prefix = test::asNobody();
    argv.insert(argv.begin(), prefix.begin(), prefix.end());
  }
  return argv;
}

struct ProbeResult {
  std::optional<int> status;
  std::string took, reply;
};

ProbeResult runProbe(const std::string& port, const std::string& command) {
  auto [outRead, outWrite] = test::makePipe();
  test::SpawnOptions spawn;
  spawn.stdoutFd = outWrite.get();
  test::Process probe(probeCommand(port, command), spawn);
  outWrite.reset();
  ProbeResult result;
  std::string output;
  char buffer[256];
  for (ssize_t n; (n = ::read(outRead.get(), buffer, sizeof buffer)) > 0;) output.append(buffer, n);
  result.status = probe.wait();
  auto end = output.find('\n');
  result.took = output.substr(0, end);
  if (end != std::string::npos) result.reply = output.substr(end + 1);
  return result;
}

TEST(DeviceLinkPort, PortHeldByAnotherProcessFailsAtOnce) {
  Simulator sim;
  ASSERT_EQ(::chmod(sim.port().c_str(), 0666), 0);

  // The unprivileged user can use the port while nobody holds it.
  ProbeResult free = runProbe(sim.port(), "~U1");
  if (free.status != 0) {
    GTEST_SKIP() << "can't run the probe as an unprivileged user (status " << free.status.value_or(-1)
                 << "); exclusive mode can't be tested as root";
  }
  ASSERT_EQ(free.reply, "~A1\n");

  Fd holder(::open(sim.port().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_GE(holder.get(), 0);
  ASSERT_EQ(::ioctl(holder.get(), TIOCEXCL), 0);
  ProbeResult held = runProbe(sim.port(), "~U2");
  ASSERT_EQ(held.status, 0);
  EXPECT_EQ(held.reply, "");
  EXPECT_LT(std::stoi(held.took), replyWait.count()) << "waited for a reply that can't come";
  EXPECT_EQ(sim.commands(), std::vector<std::string>{"~U1"}) << "the command went to a port held by another";
  ASSERT_EQ(::ioctl(holder.get(), TIOCNXCL), 0);
}

// A pseudo-terminal whose device side nobody reads: what the link writes piles up until the
// terminal takes no more.
class UnreadTerminal {
 public:
  UnreadTerminal() : master_(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    if (master_.get() < 0 || ::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0) {
      throw std::runtime_error("no pseudo-terminal");
    }
    port_ = ::ptsname(master_.get());
  }
  const std::string& port() const { return port_; }

 private:
  Fd master_;
  std::string port_;
};

TEST(DeviceLinkPort, DeviceThatStopsReadingFailsTheWriteInsteadOfHoldingTheLink) {
  UnreadTerminal device;
  DeviceChannel& link = startLink(device.port());
  // A command longer than the terminal can hold: the link writes until the terminal takes no
  // more, then gives up with "Err" instead of waiting for a reader that never comes.
  const std::string command = "~W" + std::string(256 * 1024, 'A');
  auto answer = std::make_shared<std::promise<std::string>>();
  std::future<std::string> result = answer->get_future();
  sendrecvAsync(command, link, [answer](std::string text) { answer->set_value(std::move(text)); });
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready) << "the write never ended";
  EXPECT_EQ(result.get(), "Err");
  // And the next client, the poller's heartbeat, is answered too.
  auto heartbeat = std::async(std::launch::async, [&] { return sendrecv("~G", link, RequestOrder::first); });
  ASSERT_EQ(heartbeat.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(heartbeat.get(), "Err");
}

TEST(DeviceChannel, FirstRequestsGoAheadOfWaitingOnesAndUnwantedOnesAreDropped) {
  DeviceChannel channel;
  std::vector<std::string> order;
  auto request = [&](std::string command, bool first, bool wanted = true) {
    DeviceRequest r;
    r.command = command;
    r.first = first;
    if (!wanted) r.stillWanted = [] { return false; };
    channel.send(std::move(r));
  };
  request("~I1", false);
  request("~G1", true);
  request("~I2", false, false);
  request("~I3", false);
  request("~G2", true);
  for (int n = 0; n < 5; ++n) {
    DeviceRequest next = channel.receive();
    order.push_back(next.command + (next.stillWanted && !next.stillWanted() ? " (dropped)" : ""));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"~G1", "~G2", "~I1", "~I2 (dropped)", "~I3"}));
}

TEST_F(DeviceLink, UnwantedRequestReachesNoDeviceAndGetsNoAnswer) {
  const std::size_t before = sim->commands().size();
  std::atomic<bool> called{false};
  sendrecvAsync(
      "~U1", *link, [&](std::string) { called = true; }, [] { return false; });
  EXPECT_EQ(sendrecv("~U2", *link), "~A2");
  auto received = sim->commands();
  EXPECT_EQ(std::vector<std::string>(received.begin() + static_cast<std::ptrdiff_t>(before), received.end()),
            std::vector<std::string>{"~U2"});
  EXPECT_FALSE(called);
}

TEST(DeviceLinkPort, NoDescriptorOrThreadIsLeft) {
  Simulator sim;
  DeviceChannel& link = startLink(sim.port());
  EXPECT_EQ(sendrecv("~U0", link), "~A0");  // the link task is running from here on

  const std::size_t fds = entriesIn("/proc/self/fd");
  const std::size_t threads = entriesIn("/proc/self/task");
  for (int n = 1; n <= 20; ++n) EXPECT_EQ(sendrecv("~U" + std::to_string(n), link), "~A" + std::to_string(n));
  for (const char* behaviour : {"silent", "half-line", "two-lines", "delay=1100", "crlf"}) {
    sim.control(behaviour);
    sendrecv("~G", link);
  }
  sim.clearControl();
  for (const char* port : {"/dev/quarno-no-such-port", "/dev/null"}) runExchange(port, "~G");

  EXPECT_EQ(entriesIn("/proc/self/fd"), fds);
  EXPECT_EQ(entriesIn("/proc/self/task"), threads);
}

}  // namespace
}  // namespace quarno
