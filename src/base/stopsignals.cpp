#include "base/stopsignals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/process.h"

namespace quarno {
namespace {

sigset_t stopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  return signals;
}

// Never runs while the signals are blocked; it stands for "not the default action", which the
// kernel needs to see before it hands a signal to a namespace's first process.
void ignoreHere(int) {}

}  // namespace

void blockStopSignals() {
  sigset_t signals = stopSignals();
  (void)pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  struct sigaction action {};
  action.sa_handler = ignoreHere;
  sigemptyset(&action.sa_mask);
  (void)sigaction(SIGTERM, &action, nullptr);
  (void)sigaction(SIGINT, &action, nullptr);
}

void endOnStopSignal(std::function<void()> beforeEnd) {
  std::thread([beforeEnd = std::move(beforeEnd)] {
    pthread_setname_np(pthread_self(), "quarno-signals");
    sigset_t signals = stopSignals();
    int received = 0;
    while (sigwait(&signals, &received) != 0) {
    }
    logLine(std::string("Stopping on ") + (received == SIGINT ? "SIGINT" : "SIGTERM") + ".");
    if (beforeEnd) beforeEnd();
    endProcess(0);
  }).detach();
}

}  // namespace quarno
