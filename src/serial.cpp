/*
 * Answers requests without talking to a device: serialWorker delivers the empty string that
 * exchange gives, and the functions with an answer to report give "Err" at once.
 */
#include "serial.h"

// Placeholder until the device link lands.
namespace quarno {

void serialWorker(std::string portName, DeviceChannel& channel) {
  for (;;) {
    DeviceRequest request = channel.receive();
    request.deliver(exchange(portName, request.command));
  }
}
std::string exchange(const std::string&, std::string_view) { return {}; }
std::string ReadLine(int, std::chrono::milliseconds) { return {}; }
std::string answerFromReply(std::string_view, std::string_view) { return "Err"; }
std::string sendrecv(std::string_view, DeviceChannel&) { return "Err"; }
// Runs done on the caller's thread before returning, so done must not take a lock the caller
// holds.
void sendrecvAsync(std::string, DeviceChannel&, std::function<void(std::string)> done) { done("Err"); }

}  // namespace quarno
