// serial_probe PORT COMMAND: one exchange as the device link makes it, for tests that need it
// made by another process or another user. Prints the milliseconds it took on the first line,
// then the reply line as it came (nothing for no reply).

#include <chrono>
#include <iostream>
#include <string>

#include "device/serial.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: serial_probe PORT COMMAND\n";
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  std::string reply = quarno::runExchange(argv[1], argv[2]);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::cout << took.count() << '\n' << reply << std::flush;
  return 0;
}
