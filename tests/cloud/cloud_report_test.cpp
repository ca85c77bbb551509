// The poller's state reports, end to end: a scripted device on the device channel, the
// poller's beats driven by the test, and a real HTTPS peer that records what arrives.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "app/perioder.h"
#include "app/shared.h"
#include "base/tally.h"
#include "cloud_peer.h"
#include "device_sim.h"

using namespace quarno;
using namespace quarno::test;
using namespace std::chrono_literals;

namespace {

// Serves the device channel in place of the device link: every request gets the next scripted
// reply line, or no reply ("") when the script is used up.
class FakeDevice {
 public:
  explicit FakeDevice(DeviceChannel& channel) : channel_(channel), thread_([this] { run(); }) {}
  ~FakeDevice() {
    channel_.send({std::string(stopCommand), [](std::string) {}});
    thread_.join();
  }

  void reply(std::string line) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(line));
  }
  std::vector<std::string> commands() {
    std::lock_guard lock(mutex_);
    return commands_;
  }

 private:
  static constexpr std::string_view stopCommand = "\x01stop";

  void run() {
    for (;;) {
      DeviceRequest request = channel_.receive();
      if (request.command == stopCommand) return;
      std::string line;
      {
        std::lock_guard lock(mutex_);
        commands_.push_back(request.command);
        if (!script_.empty()) {
          line = std::move(script_.front());
          script_.pop_front();
        }
      }
      request.deliver(line);
    }
  }

  DeviceChannel& channel_;
  std::mutex mutex_;
  std::deque<std::string> script_;
  std::vector<std::string> commands_;
  std::thread thread_;
};

struct PollerReport : testing::Test {
  TlsPeer peer;
  ScopedEnv url{"QUARNO_CLOUD_URL", peer.base()};
  SharedSettings settings;
  DeviceChannel channel;
  FakeDevice device{channel};
  std::atomic<bool> active{false};
  SharedReading reading;

  PollerReport() {
    settings.update([](Settings& s) { s = defaultSettings("dev-1"); });
  }

  Poller makePoller(bool cloud = false) {
    return Poller(PollerInputs{cloud, settings, channel, active, reading, false});
  }

  // One heartbeat on which the device answers `line`, and the report it started.
  void beat(Poller& poller, std::string line) {
    device.reply(std::move(line));
    poller.heartbeat();
    poller.settle();
  }

  std::vector<HttpRequest> received() {
    std::vector<HttpRequest> out;
    for (const auto& raw : peer.requests()) out.push_back(parseRequest(raw));
    return out;
  }

  // Lets the account's settings and the cloud switch allow connection-beat reports.
  void linkAccount() {
    settings.update([](Settings& s) {
      s.ConEn = true;
      s.ConUID = "u-1";
    });
  }
};

constexpr const char* firstReport = R"({"type":1,"value1":23.5,"alias":"QUARNO-1"})";

}  // namespace

TEST_F(PollerReport, FirstGoodReadingSendsOneReportEvenWithoutCloudSwitchOrAccount) {
  Poller poller = makePoller();
  EXPECT_FALSE(poller.state().Value1.valid);
  beat(poller, "~G23.5\n");
  EXPECT_EQ(reading.load().value, 23.5);
  auto requests = received();
  ASSERT_EQ(requests.size(), 1u);
  const HttpRequest& request = requests.front();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/state/dev-1");
  EXPECT_EQ(request.body, firstReport);
  EXPECT_EQ(request.body.size(), 43u);
  EXPECT_EQ(request.count("Content-Length"), 1u);
  EXPECT_EQ(request.value("Content-Length"), "43");
  EXPECT_EQ(request.value("Content-Type"), "application/json");
  EXPECT_EQ(request.count("Id"), 1u);
  EXPECT_EQ(request.value("Id"), "");

  // Later good readings, whatever their value, send nothing.
  beat(poller, "~G24.0\n");
  beat(poller, "~G-1.5\n");
  EXPECT_EQ(reading.load().value, -1.5);
  EXPECT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(device.commands(), (std::vector<std::string>{"~G", "~G", "~G"}));
}

TEST_F(PollerReport, FailedReadingsSendNothing) {
  Poller poller = makePoller(true);
  linkAccount();
  active = true;
  for (const char* line : {"", "~G23.50\n", "~G 235\n", "~GABCD\n"}) beat(poller, line);
  EXPECT_FALSE(reading.load().valid);
  EXPECT_FALSE(poller.state().Value1.valid);
  EXPECT_EQ(peer.connections(), 0);
}

TEST_F(PollerReport, AliasIsTheOneOfThePollersStartAndEscaped) {
  struct Case {
    const char* alias;
    const char* body;
  };
  for (auto [alias, body] : {Case{"", R"({"type":1,"value1":23.5})"},
                             {"A&B", R"({"type":1,"value1":23.5,"alias":"A\u0026B"})"},
                             {"Lab \"2\" <K\xc3\xbc"
                              "che>",
                              R"({"type":1,"value1":23.5,"alias":"Lab \"2\" \u003cK)"
                              "\xc3\xbc"
                              R"(che\u003e"})"}}) {
    SCOPED_TRACE(alias);
    peer.clear();
    settings.update([&](Settings& s) { s.ConAlias = alias; });
    reading.store({0, false});  // the Reading as a fresh start has it
    Poller poller = makePoller();
    settings.update([&](Settings& s) { s.ConAlias = "changed while running"; });
    beat(poller, "~G23.5\n");
    auto requests = received();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests.front().body, body);
    EXPECT_EQ(requests.front().value("Content-Length"), std::to_string(std::string_view(body).size()));
  }
}

TEST_F(PollerReport, ConnectionBeatAfterFailedReadingReportsNullThenNextGoodReadingReportsAgain) {
  Poller poller = makePoller(true);
  linkAccount();
  active = true;
  beat(poller, "~G23.5\n");
  beat(poller, "");  // no answer
  poller.connectionBeat();
  poller.settle();
  EXPECT_FALSE(poller.state().Value1.valid);
  beat(poller, "~G23.0\n");
  beat(poller, "~G23.0\n");

  auto requests = received();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].body, firstReport);
  EXPECT_EQ(requests[1].body, R"({"type":1,"value1":null,"alias":"QUARNO-1"})");
  EXPECT_EQ(requests[2].body, R"({"type":1,"value1":23,"alias":"QUARNO-1"})");
  for (const auto& request : requests) {
    EXPECT_EQ(request.target, "/state/dev-1");
    EXPECT_EQ(request.value("Id"), "u-1");
  }
}

TEST_F(PollerReport, ConnectionBeatNeedsTheConditionsReadAnewAndAConfirmedAccount) {
  // With `active` lowered and the other conditions holding, the beat asks the cloud service
  // for the account first (answered with `status`, as is the report), and reports only when
  // that answer raised it.
  struct Case {
    bool conEn, cloud, active;
    const char* userId;
    int status;
    bool asks, reports, activeAfter;
  };
  for (auto [conEn, cloud, isActive, userId, status, asks, reports, activeAfter] : {
           Case{true, true, true, "u-1", 200, false, true, true},
           {false, true, true, "u-1", 200, false, false, true},
           {true, false, true, "u-1", 200, false, false, true},
           {true, true, true, "", 200, false, false, true},
           {true, true, true, "u-1", 401, false, true, true},  // a report's status is not looked at
           {true, true, false, "u-1", 200, true, true, true},
           {true, true, false, "u-1", 204, true, true, true},
           {true, true, false, "u-1", 401, true, false, false},
           {true, true, false, "u-1", 503, true, false, false},
           {false, true, false, "u-1", 200, false, false, false},
           {true, false, false, "u-1", 200, false, false, false},
           {true, true, false, "", 200, false, false, false},
       }) {
    SCOPED_TRACE(testing::Message() << "ConEn " << conEn << " cloud " << cloud << " active " << isActive
                                    << " ConUID '" << userId << "' status " << status);
    peer.clear();
    peer.answer(status, "");
    reading.store({0, false});  // the Reading as a fresh start has it
    Poller poller = makePoller(cloud);
    settings.update([&](Settings& s) {
      s.ConEn = conEn;
      s.ConUID = userId;
      s.ConDev = "dev-2";
    });
    active = isActive;
    reading.store({21.25, true});
    poller.connectionBeat();
    poller.settle();
    EXPECT_EQ(active.load(), activeAfter);

    auto requests = received();
    ASSERT_EQ(requests.size(), (asks ? 1u : 0u) + (reports ? 1u : 0u));
    if (asks) {
      EXPECT_EQ(requests.front().method, "GET");
      EXPECT_EQ(requests.front().target, "/user");
      EXPECT_EQ(requests.front().value("Id"), userId);
    }
    if (reports) {
      EXPECT_EQ(requests.back().target, "/state/dev-2");
      EXPECT_EQ(requests.back().body, R"({"type":1,"value1":21.25,"alias":"QUARNO-1"})");
      EXPECT_EQ(requests.back().value("Id"), userId);
    } else {
      EXPECT_FALSE(poller.state().Value1.valid);
    }
  }
}

TEST_F(PollerReport, RunningPollerConfirmsTheAccountAtItsConnectionBeatThenReports) {
  // perioder never returns: its thread, and what it uses, stay until the process ends.
  auto* shared = new SharedState;
  shared->settings.update([](Settings& s) {
    s = defaultSettings("dev-3");
    s.ConEn = true;
    s.ConUID = "u-3";
  });
  shared->reading.store({21.5, true});
  PollerInputs inputs{true, shared->settings, shared->device, shared->active, shared->reading, false};
  // A connection beat every 300 ms instead of 300 s; no heartbeat within the test.
  std::thread([inputs] { perioder(inputs, {.heartbeat = 1h, .connbeat = 300ms, .pause = 20ms}); }).detach();

  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (received().size() < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  auto requests = received();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/user");
  EXPECT_EQ(requests[0].value("Id"), "u-3");
  // Confirmed: this beat and the next ones report, without asking again.
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(requests[i].method, "POST");
    EXPECT_EQ(requests[i].target, "/state/dev-3");
    EXPECT_EQ(requests[i].value("Id"), "u-3");
    EXPECT_EQ(requests[i].body, R"({"type":1,"value1":21.5,"alias":"QUARNO-1"})");
  }
  EXPECT_TRUE(shared->active.load());

  // Quiet for the rest of the process: the beats find ConEn false and send nothing.
  shared->settings.update([](Settings& s) { s.ConEn = false; });
  std::this_thread::sleep_for(1s);
}

TEST_F(PollerReport, InfiniteReadingSendsNothingAndIsNotReportedLater) {
  Poller poller = makePoller();
  beat(poller, "~G+inf\n");
  EXPECT_TRUE(reading.load().valid);
  EXPECT_TRUE(poller.state().Value1.valid);
  beat(poller, "~G23.5\n");
  EXPECT_EQ(peer.connections(), 0);
}

TEST_F(PollerReport, UntrustedOrUnreachableServiceLeavesThePollerGoing) {
  TlsPeer stranger(testCertificates().otherServerCert, testCertificates().otherServerKey);
  ScopedEnv strangerUrl("QUARNO_CLOUD_URL", stranger.base());
  Poller poller = makePoller();
  beat(poller, "~G23.5\n");
  ASSERT_TRUE(stranger.waitForConnections(1));
  EXPECT_TRUE(stranger.requests().empty());
  // The failed report is not sent again.
  beat(poller, "~G24.5\n");
  EXPECT_EQ(reading.load().value, 24.5);
  EXPECT_EQ(stranger.connections(), 1);

  ScopedEnv nowhere("QUARNO_CLOUD_URL", "https://127.0.0.1:" + std::to_string(closedPort()));
  Poller other = makePoller();
  beat(other, "~G23.5\n");
  beat(other, "~G22.5\n");
  EXPECT_EQ(reading.load().value, 22.5);
  EXPECT_EQ(peer.connections(), 0);
}

// The beats hand their cloud work over and go on: a service that never answers holds neither a
// heartbeat nor a connection beat, and what they started still reaches it.
TEST_F(PollerReport, SilentServiceHoldsNoBeat) {
  ScopedTimeLimits limits({.connect = 700ms, .whole = 1000ms});
  peer.behave(TlsPeer::Behaviour::silent);
  Poller poller = makePoller(true);
  linkAccount();
  auto timed = [](auto beat) {
    auto started = std::chrono::steady_clock::now();
    beat();
    return std::chrono::steady_clock::now() - started;
  };
  device.reply("~G23.5\n");
  EXPECT_LT(timed([&] { poller.heartbeat(); }), 500ms);
  EXPECT_EQ(reading.load().value, 23.5);
  EXPECT_LT(timed([&] { poller.connectionBeat(); }), 500ms);  // the account query
  EXPECT_LT(timed([&] { poller.connectionBeat(); }), 500ms);  // its query is still unanswered
  poller.settle();

  auto requests = received();
  ASSERT_EQ(requests.size(), 2u);
  std::sort(requests.begin(), requests.end(),
            [](const auto& a, const auto& b) { return a.method < b.method; });
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/user");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].body, firstReport);
  // No answer confirmed the account: no connection-beat report.
  EXPECT_FALSE(active.load());
}

// A report counts by the status that came back, whatever body came with it: the body of a
// report's answer is never read.
TEST_F(PollerReport, ReportIsCountedByItsStatusWhateverItsBody) {
  struct Case {
    int status;
    const char* body;
    ReportResult result;
  };
  for (auto [status, body, result] : {
           Case{200, "", ReportResult::ok},
           Case{200, R"({"ok":true})", ReportResult::ok},
           Case{201, "created", ReportResult::ok},
           Case{404, "", ReportResult::rejected},
           Case{503, R"({"error":"busy"})", ReportResult::rejected},
       }) {
    SCOPED_TRACE(testing::Message() << status << " " << body);
    peer.answer(status, body);
    reading.store({0, false});  // a new start: its first good reading is reported
    Tallies before = tallies();
    Poller poller = makePoller();
    beat(poller, "~G23.5\n");
    Tallies after = tallies();
    EXPECT_EQ(after.reportsOk - before.reportsOk, result == ReportResult::ok ? 1u : 0u);
    EXPECT_EQ(after.reportsRejected - before.reportsRejected, result == ReportResult::rejected ? 1u : 0u);
    EXPECT_EQ(after.reportsFailed, before.reportsFailed);
  }
}

// While a report is in flight the next one waits, and a still later one takes its place: the
// service gets the first and the newest, each with the reading of the moment it was made.
TEST_F(PollerReport, OneReportInFlightAndTheNewestWaiting) {
  ScopedTimeLimits limits({.connect = 700ms, .whole = 1000ms});
  peer.behave(TlsPeer::Behaviour::silent);
  Poller poller = makePoller(true);
  linkAccount();
  active = true;
  device.reply("~G23.5\n");
  poller.heartbeat();  // in flight until the time limit
  ASSERT_TRUE(peer.waitForConnections(1));
  reading.store({20.5, true});
  poller.connectionBeat();  // waits
  reading.store({0, false});
  poller.connectionBeat();  // takes its place
  EXPECT_FALSE(poller.state().Value1.valid);
  poller.settle();

  auto requests = received();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, firstReport);
  EXPECT_EQ(requests[1].body, R"({"type":1,"value1":null,"alias":"QUARNO-1"})");
}

// The real program in console mode against the device simulator, its state report going to a
// service that answers a byte a second: the readings keep their 2-second beat all the while
// (the report ends only at the product's 15-second time limit).
TEST(ReadingsAndTheCloud, ASlowServiceNeverHoldsTheReadings) {
  TlsPeer peer;
  peer.answer(200, R"({"ok":true})");
  peer.trickle(1s);
  Simulator sim({"--answer", "~G23.5"});
  TempDir dir;
  Fd err = openForChild(dir / "stderr.txt");
  SpawnOptions spawn;
  spawn.workingDir = dir.path();
  spawn.environment = {"QUARNO_CLOUD_URL=" + peer.base(), "CURL_CA_BUNDLE=" + testCertificates().caFile};
  spawn.stderrFd = err.get();
  Process quarno({QUARNO_BIN, sim.port()}, spawn);

  // The moment each "~G" reaches the device, for 20 s after the first one.
  std::vector<std::chrono::steady_clock::time_point> readings;
  auto deadline = std::chrono::steady_clock::now() + 40s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto commands = sim.commands();
    auto count = static_cast<std::size_t>(std::count(commands.begin(), commands.end(), "~G"));
    auto now = std::chrono::steady_clock::now();
    while (readings.size() < count) readings.push_back(now);
    if (!readings.empty() && now - readings.front() > 20s) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(peer.waitForConnections(1)) << "the first reading was reported";
  EXPECT_EQ(peer.requests().size(), 1u);
  ASSERT_GE(readings.size(), 2u);

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const auto slack = 1000ms;  // a sanitizer's slower start-up and scheduling
#else
  const auto slack = 500ms;
#endif
  std::vector<double> gaps;
  for (std::size_t i = 1; i < readings.size(); ++i) {
    auto gap = readings[i] - readings[i - 1];
    gaps.push_back(std::chrono::duration<double>(gap).count());
    EXPECT_GT(gap, 2s - slack) << "reading " << i;
    EXPECT_LT(gap, 2s + slack) << "reading " << i;
  }
  std::string all;
  for (double gap : gaps) all += std::to_string(gap) + " ";
  RecordProperty("reading_gaps_s", all);
  EXPECT_GE(readings.size(), 10u) << all;
  EXPECT_EQ(quarno.wait(0ms), std::nullopt) << "still running";
}
