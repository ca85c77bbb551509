// The program's own file: where compiled-in bytes lie in it, so that they can be sent from it.

#include "base/programfile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <limits>
#include <string>
#include <string_view>

using namespace quarno;

namespace {

// A large compiled-in file, as the dashboard's main script is: read-only data of the program.
constexpr auto largeFile = [] {
  std::array<char, 200000> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>('a' + (i * 7919 + i / 4096) % 26);
  return bytes;
}();
constexpr std::string_view largeFileBytes(largeFile.data(), largeFile.size());

}  // namespace

TEST(ProgramFile, FindsCompiledInBytesWhereTheFileHoldsThem) {
  ProgramFile program;
  ASSERT_GE(program.fd(), 0);
  auto offset = program.offsetOf(largeFileBytes);
  ASSERT_TRUE(offset);
  std::string fromFile(largeFileBytes.size(), '\0');
  ASSERT_EQ(::pread(program.fd(), fromFile.data(), fromFile.size(), *offset),
            static_cast<ssize_t>(fromFile.size()));
  EXPECT_TRUE(fromFile == largeFileBytes);
  EXPECT_TRUE(program.offsetOf(largeFileBytes.substr(12345, 777)));

  // Bytes that aren't the file's, or not all of them.
  const std::string copy(largeFileBytes);
  EXPECT_FALSE(program.offsetOf(copy)) << "heap";
  static char written[4096] = {1};  // writable data
  EXPECT_FALSE(program.offsetOf(std::string_view(written, sizeof written)));
  // An eighth of the address space, far beyond the mapping with 32-bit and 64-bit pointers.
  const std::string_view beyondTheMapping(largeFileBytes.data(), std::numeric_limits<std::size_t>::max() / 8);
  EXPECT_FALSE(program.offsetOf(beyondTheMapping));
}
