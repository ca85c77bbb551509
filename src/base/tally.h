#pragma once
// Process-wide counts of what the device link and the state reports did, for the scrape page
// (/metrics). Counts come from several threads (the device link's callers, the cloud thread,
// a poller whose report fails at once), so each is a relaxed atomic increment; a reader takes
// each count on its own, and two counts read together may be one event apart.

#include <cstdint>

namespace quarno {

enum class ExchangeResult {
  ok,      // the device sent a reply line
  failed,  // no line: the port didn't open, the command wasn't taken, no reply within the wait
};

enum class ReportResult {
  ok,        // the cloud service answered with a 2xx status
  rejected,  // it answered with another status
  failed,    // no answer (no connection, time limit, the cloud side busy) or nothing sent
};

void countExchange(ExchangeResult result);
void countReport(ReportResult result);

struct Tallies {
  std::uint64_t exchangesOk = 0;
  std::uint64_t exchangesFailed = 0;
  std::uint64_t reportsOk = 0;
  std::uint64_t reportsRejected = 0;
  std::uint64_t reportsFailed = 0;
};

// The counts so far.
Tallies tallies();

}  // namespace quarno
