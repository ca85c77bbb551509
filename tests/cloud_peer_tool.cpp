// cloud-peer: the tests' HTTPS peer (cloud_peer.h) as a program, for tests that aren't written
// in C++. Prints two lines, "base <address>" and "ca <file of the authority to trust>", then
// follows commands on standard input, one per line, and answers each:
//   "answer <status> <body>"  => later requests get that status and body (JSON); "ok"
//   "delay <ms>"              => later requests get their reply that much later; "ok"
//   "requests"                => one line "<method> <target> id=<id header>" per request received
//                                so far ("id=-" without the header), then "end"
//   "clear"                   => forgets the requests received so far; "ok"
// Ends at the end of its standard input, and removes its certificates then.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "cloud_peer.h"

int main() {
  using quarno::test::TlsPeer;
  TlsPeer peer;
  std::cout << "base " << peer.base() << "\nca " << quarno::test::testCertificates().caFile << std::endl;

  for (std::string line; std::getline(std::cin, line);) {
    if (line.starts_with("answer ")) {
      std::string rest = line.substr(7);
      std::size_t blank = rest.find(' ');
      int status = std::atoi(rest.substr(0, blank).c_str());
      peer.answer(status, blank == std::string::npos ? std::string() : rest.substr(blank + 1));
      std::cout << "ok" << std::endl;
    } else if (line.starts_with("delay ")) {
      peer.delay(std::chrono::milliseconds(std::atoi(line.substr(6).c_str())));
      std::cout << "ok" << std::endl;
    } else if (line == "requests") {
      for (const std::string& raw : peer.requests()) {
        auto request = quarno::test::parseRequest(raw);
        std::cout << request.method << ' ' << request.target << " id=" << request.value("id").value_or("-")
                  << '\n';
      }
      std::cout << "end" << std::endl;
    } else if (line == "clear") {
      peer.clear();
      std::cout << "ok" << std::endl;
    } else {
      std::cout << "unknown command: " << line << std::endl;
    }
  }
  return 0;
}
