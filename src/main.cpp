// quarno: the monitor for the QUARNO-1 temperature sensor.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "argparse/argparse.h"
#include "models.h"
#include "perioder.h"
#include "reading.h"
#include "serial.h"
#include "webserver.h"

using namespace quarno;

int main(int argc, char** argv) {
  // The objects that the tasks share, living for the whole run.
  SharedReading reading;
  std::atomic<bool> active{false};
  DeviceChannel device;

  // The command line.
  auto parser = argparse::Parser::NewParser("quarno", "Advanced monitor for QUARNO-1 v1.0");
  std::string& port = parser.StringPositional("port", {.Help = "Serial port name"});
  bool& web = parser.Flag("w", "web", {.Help = "Enable local web server with interface"});
  bool& cloud = parser.Flag("c", "cloud", {.Help = "Enable cloud connection"});
  bool& verbose = parser.Flag("v", "verbose", {.Help = "Print sensor values"});
  bool& log = parser.Flag("l", "log", {.Help = "Write sensor values to logfile"});
  auto failure = parser.Parse(std::vector<std::string>(argv, argv + argc));
  if (failure || port.empty()) {
    std::cout << parser.Usage(failure) << std::flush;
    return 1;
  }

  // The settings: settings.json, or the defaults written there.
  SharedSettings settings;
  loadSettings(settings);

  // The device link, the only owner of the serial port.
  std::thread(serialWorker, port, std::ref(device)).detach();

  PollerInputs poller{cloud, settings, device, active, reading, verbose, log};
  if (!web) {
    // Console mode: the poller in the foreground, for ever.
    perioder(poller);
  }

  // Web mode: the poller in the background, the web server in the foreground.
  std::thread([poller] { perioder(poller); }).detach();
  webserver(settings, device, active, reading);
  // The server has stopped: end at once with status 0, whatever the poller and the device
  // link are doing. Returning would destroy the objects above while those tasks still use them.
  std::fflush(nullptr);
  std::_Exit(0);
}
