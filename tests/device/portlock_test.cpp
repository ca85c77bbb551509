/*
 * Checks, from tables of examples, how a lock file's name follows from the device path, how a pid
 * is written as its text, and which texts give a pid back.
 */
#include "device/portlock.h"

#include <gtest/gtest.h>

using namespace quarno;

TEST(PortLock, IsNamedAfterTheDeviceBelowDev) {
  struct Case {
    std::string device;
    std::string name;
  };
  // Below /dev the rest of the path counts, its slash turned into "_"; elsewhere just the last
  // part does.
  for (const auto& [device, name] : std::initializer_list<Case>{
           {"/dev/ttyUSB0", "LCK..ttyUSB0"},
           {"/dev/ttyACM1", "LCK..ttyACM1"},
           {"/dev/pts/3", "LCK..pts_3"},
           {"/tmp/port", "LCK..port"},
           {"port", "LCK..port"},
       }) {
    EXPECT_EQ(portLockName(device), name) << device;
  }
}

TEST(PortLock, HoldsThePidInTheUucpForm) {
  // The pid is right-aligned in ten columns: five spaces before 12345, nine before 1.
  EXPECT_EQ(portLockText(12345), "     12345\n");
  EXPECT_EQ(portLockText(1), "         1\n");
  EXPECT_EQ(portLockText(4194304), "   4194304\n");
  struct Case {
    std::string text;
    std::optional<long> holder;
  };
  for (const auto& [text, holder] : std::initializer_list<Case>{
           {"     12345\n", 12345},
           {"12345", 12345},
           {"12345\n", 12345},
           {"\t 7 \r\n", 7},
           {"", std::nullopt},
           {"   \n", std::nullopt},
           {"0\n", std::nullopt},
           {"12a\n", std::nullopt},
           {"-5\n", std::nullopt},
           {"1 2\n", std::nullopt},
           {"12345678901\n", std::nullopt},
           {std::string("\x39\x30\x00\x00", 4), std::nullopt},  // the old binary form
       }) {
    EXPECT_EQ(portLockHolder(text), holder) << text;
  }
}
