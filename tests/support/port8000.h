#pragma once
// Port 8000 for the tests that start the real program in web mode. The port is fixed, so such
// tests would collide with each other and with anything else on the machine. As root, the
// whole test binary runs in a network namespace of its own (the loopback device up, plus a
// second address for the tests that need one besides the loopback); otherwise every test skips,
// with the reason, while another program holds the port.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "web_support.h"

namespace webtest {

inline constexpr std::uint16_t port8000 = 8000;

// Decided before main, while the test binary has a single thread.
inline const bool ownNetwork = enterPrivateNetwork();

// Why the tests can't use port 8000, or "".
inline std::string port8000Unavailable() { return ownNetwork ? std::string() : portTakenReason(port8000); }

// The fixture of every test on port 8000.
class OnPort8000 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = port8000Unavailable(); !why.empty()) GTEST_SKIP() << why;
  }
};

}  // namespace webtest
