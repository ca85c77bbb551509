#pragma once
// GET /readings: the history of the readings since start, cut into buckets for a chart.
//
//   /readings?window=3600&points=600&since=1766037600
//
// window: seconds back from now, 60 to 86400 (3600); points: the buckets, 1 to 43200 (600), one
// more where the window doesn't begin on a bucket's start; since: a Unix time in seconds, for
// only the bucket that holds it and the newer ones; format: json (the default) or csv. The
// answer, with the buckets of ReadingHistory::series:
//
//   {"now":1766041200,"window":3600,"step":6,"start":1766037600,"latest":21.6,
//    "points":[[21.5,21.62,21.56,0],null,[21.6,21.6,21.6,2]]}
//
// latest: the newest reading, null when it failed; each point [min, max, mean, failed] of its
// bucket's valid readings (the mean to two decimals) and its count of failed beats, null for a
// gap. As CSV the same buckets, one a line, their start as local time with its offset:
//
//   time,min,max,mean,failed
//   2025-12-18T06:00:00+00:00,21.5,21.62,21.56,0
//   2025-12-18T06:00:06+00:00,,,,
//
// A bad query is 400 with the reason as the body.

#include <expected>
#include <string>
#include <string_view>

#include "device/history.h"
#include "http/webframe.h"

namespace quarno {

enum class ReadingsFormat { json, csv };

// A query of GET /readings: the series asked for and the form of the answer.
struct ReadingsQuery : HistoryQuery {
  ReadingsFormat format = ReadingsFormat::json;
};

// The query of a request target, or the reason it is refused.
//   "/readings"                      => 3600, 600, no since, json
//   "/readings?window=86400&points=2" => 86400, 2
//   "/readings?format=csv"           => 3600, 600, csv
//   "/readings?window=59"            => "window must be a whole number of seconds from 60 to 86400"
//   "/readings?points=1&points=2"    => "points is given twice"
std::expected<ReadingsQuery, std::string> readingsQuery(std::string_view target);

// The JSON text of a series.
std::string readingsJson(const HistorySeries& series, std::int64_t window);

// The CSV text of a series: a header line, then one line a bucket (CRLF line ends).
std::string readingsCsv(const HistorySeries& series);

// Answers of more buckets than this are made on a worker thread, not the connection's.
inline constexpr std::int64_t readingsBucketsInline = 2'000;

WebHandler readingsHandler(const ReadingHistory& history);

}  // namespace quarno
