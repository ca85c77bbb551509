#pragma once
// The count of HTTP answers by status, for the scrape page (/metrics): the transport calls
// countAnswer once for every answer it writes.
//
// Each I/O thread counts in an array of its own, so that counting writes no memory that the
// threads share; answerCounts() adds the arrays up.

#include <cstdint>
#include <vector>

namespace quarno {

// Counts one answer with `status`, 100 to 599 (the server writes no other; anything else
// would count as 500).
void countAnswer(int status);

struct StatusCount {
  int status;
  std::uint64_t count;
};

// Every status answered at least once, in ascending order, with its count.
std::vector<StatusCount> answerCounts();

}  // namespace quarno
