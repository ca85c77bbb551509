// Pseudo-terminals of the test's own. A test binary run as root moves, before main, into a
// mount namespace of its own with a fresh devpts instance on /dev/pts (and its ptmx on
// /dev/ptmx): the device simulator's terminals and any the test opens itself are numbered and
// reachable only there, for the test and the programs it starts; so are the serial ports'
// lock files in /run/lock. A process left running
// elsewhere on the machine (a program whose simulator ended keeps reopening its old
// /dev/pts/N) can then never open them. Without root, or where the kernel refuses, the machine's
// terminals are used as before.

#include "private_terminals.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quarno::test {

namespace {

std::string enter() {
  if (::geteuid() != 0) return "not root";
  // Before main the process has one thread, as unshare(CLONE_NEWNS) wants.
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("making the mounts private: ") + std::strerror(errno);
  }
  // The terminals' group and mode as Debian mounts /dev/pts (group tty, 0620).
  if (::mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC,
              "newinstance,ptmxmode=0666,mode=0620,gid=5") != 0) {
    return std::string("mounting devpts: ") + std::strerror(errno);
  }
  if (::mount("/dev/pts/ptmx", "/dev/ptmx", nullptr, MS_BIND, nullptr) != 0) {
    return std::string("binding /dev/pts/ptmx: ") + std::strerror(errno);
  }
  // The serial ports' lock files of the test's own (the program locks its port in /run/lock):
  // the terminals' numbers here are those of other tests too.
  if (::mount("tmpfs", "/run/lock", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=1777,size=1m") != 0) {
    return std::string("mounting /run/lock: ") + std::strerror(errno);
  }
  return "";
}

}  // namespace

const std::string privateTerminalsUnavailable = enter();

}  // namespace quarno::test
