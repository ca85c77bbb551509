// A test binary run as root makes its pseudo-terminals in a devpts instance of its own
// (private_terminals.cpp): the device simulator's terminal, looked up by the same name from the
// mount namespace that the test was started in (its parent's: the machine's, where a process left
// running by another test looks), is another terminal or none.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "device_sim.h"
#include "private_terminals.h"

namespace quarno::test {
namespace {

TEST(PrivateTerminals, TheSimulatorsTerminalIsOutOfReachOfOtherProcesses) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root; without it the machine's terminals are used";
  ASSERT_EQ(privateTerminalsUnavailable, "");
  Simulator simulator;
  struct stat own{};
  ASSERT_EQ(::stat(simulator.port().c_str(), &own), 0) << simulator.port();
  struct stat machine{};
  const std::string outside = "/proc/" + std::to_string(::getppid()) + "/root" + simulator.port();
  if (::stat(outside.c_str(), &machine) == 0) {
    EXPECT_NE(machine.st_dev, own.st_dev) << simulator.port() << " is the machine's terminal of that name";
  }
}

}  // namespace
}  // namespace quarno::test
