// quarno: the monitor for the QUARNO-1 temperature sensor.

#include <chrono>
#include <csignal>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/models.h"
#include "app/perioder.h"
#include "app/shared.h"
#include "app/webmode.h"
#include "argparse/argparse.h"
#include "base/log.h"
#include "base/process.h"
#include "base/stopsignals.h"
#include "device/portlock.h"
#include "device/serial.h"
#include "mqtt/brokeraddress.h"
#include "mqtt/publisher.h"

using namespace quarno;

int main(int argc, char** argv) {
  // A log or a console whose reader has gone (a closed pipe) fails its writes with EPIPE
  // instead of ending the program.
  std::signal(SIGPIPE, SIG_IGN);
  // SIGTERM and SIGINT wait for the thread that ends the process in order (below), in every
  // thread started from here on.
  blockStopSignals();

  // The objects that the tasks share: the Reading, the active flag and the device request
  // channel now, the settings below. Never destroyed (see SharedState).
  SharedState& shared = *new SharedState;

  // The command line.
  auto parser = argparse::Parser::NewParser("quarno", "Advanced monitor for QUARNO-1 v1.0");
  std::string& port = parser.StringPositional("port", {.Help = "Serial port name"});
  bool& web = parser.Flag("w", "web", {.Help = "Enable local web server with interface"});
  bool& cloud = parser.Flag("c", "cloud", {.Help = "Enable cloud connection"});
  bool& verbose = parser.Flag("v", "verbose", {.Help = "Print sensor values"});
  bool& log = parser.Flag("l", "log", {.Help = "Write sensor values to logfile"});
  std::string& mqtt = parser.String(
      "mqtt", {.Help = "Publish sensor values to an MQTT broker: mqtt[s]://[user@]host[:port][/prefix]; the "
                       "password comes from the environment variable " +
                       std::string(mqttPasswordVariable)});
  auto failure = parser.Parse(std::vector<std::string>(argv, argv + argc));
  std::optional<BrokerAddress> broker;
  if (!failure && !mqtt.empty()) {
    if (auto parsed = parseBrokerAddress(mqtt)) {
      broker = *parsed;
    } else {
      failure = parsed.error();
    }
  }
  if (failure || port.empty()) {
    std::cout << parser.Usage(failure) << std::flush;
    endProcess(1);
  }

  // The serial port is this run's alone: a second quarno on it ends here, before it touches
  // anything.
  PortLock lock = lockPort(port);
  if (lock.outcome == PortLock::Outcome::held) {
    logLine("serial port " + port + " is in use by process " + std::to_string(lock.holder) + " (lock file " +
            lock.path + ")");
    endProcess(1);
  }
  if (lock.outcome == PortLock::Outcome::unavailable) {
    logLine("no lock for the serial port " + port + " (" + lock.reason +
            "): another program may use it at the same time");
  }

  // A write beyond the file size limit fails with an error, which the writer reports, instead
  // of ending the process.
  std::signal(SIGXFSZ, SIG_IGN);

  // The settings: settings.json, or the defaults written there.
  loadSettings(shared.settings);

  // The device link, the only owner of the serial port.
  std::thread(serialWorker, port, std::ref(shared.device)).detach();

  // With the log switch, every later line of every task goes to quarno.log: from the poller's
  // start on, which is before the web server's.
  if (log) {
    if (auto opened = logToFile("quarno.log"); !opened) fatal("error opening file: " + opened.error());
  }

  PollerInputs poller{cloud, shared.settings, shared.device, shared.active, shared.reading, verbose};
  std::vector<std::function<void(Reading)>> afterBeat;
  if (web) {
    shared.history = std::make_unique<ReadingHistory>();
    afterBeat.push_back([history = shared.history.get()](Reading reading) { history->record(reading); });
  }
  MqttPublisher* publisher = nullptr;
  if (broker) {
    // The MQTT output, on a thread of its own for the whole run (never destroyed, like the
    // shared state): the poller hands it every beat's Reading without waiting.
    publisher = new MqttPublisher({
        .broker = *broker,
        .password = mqttPassword(),
        .device = shared.device,
        .alias =
            [&settings = shared.settings] {
              return settings.read([](const Settings& record) { return record.ConAlias; });
            },
    });
    publisher->start();
    afterBeat.push_back([publisher](Reading reading) { publisher->beat(reading); });
  }
  if (!afterBeat.empty()) {
    poller.afterBeat = [afterBeat = std::move(afterBeat)](Reading reading) {
      for (const auto& tell : afterBeat) tell(reading);
    };
  }
  // SIGTERM and SIGINT end the process with status 0, once a settings change being written has
  // reached the file, the MQTT output has said "offline" and ended its session (at most a
  // second), and the serial port's lock is gone.
  endOnStopSignal([&settings = shared.settings, publisher] {
    (void)settings.holdChanges(std::chrono::seconds(5));
    if (publisher != nullptr) publisher->finish(std::chrono::seconds(1));
    releasePortLock();
  });
  if (!web) {
    // Console mode: the poller in the foreground, for ever.
    perioder(poller);
  }

  // Web mode: the poller in the background, the web server in the foreground.
  std::thread([poller] { perioder(poller); }).detach();
  webserver(shared);
  // The server has stopped: end with status 0, whatever the poller and the device link are
  // doing.
  releasePortLock();
  endProcess(0);
}
