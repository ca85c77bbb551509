#pragma once
// GET /readings: the history of the readings since start, cut into buckets for a chart.
//
//   /readings?window=3600&points=600&since=1766037600
//
// window: seconds back from now, 60 to 86400 (3600); points: the most buckets, 1 to 43200
// (600); since: a Unix time in seconds, for only the bucket that holds it and the newer ones.
// The answer, with the buckets of ReadingHistory::series:
//
//   {"now":1766041200,"window":3600,"step":6,"start":1766037600,
//    "points":[[21.5,21.62,21.56],null,[21.6,21.6,21.6]]}
//
// each point [min, max, mean] of its bucket's valid readings (the mean to two decimals), null
// for a gap. A bad query is 400 with the reason as the body.

#include <expected>
#include <string>
#include <string_view>

#include "device/history.h"
#include "http/webframe.h"

namespace quarno {

// The query of a request target, or the reason it is refused.
//   "/readings"                      => 3600, 600, no since
//   "/readings?window=86400&points=2" => 86400, 2
//   "/readings?window=59"            => "window must be a whole number of seconds from 60 to 86400"
//   "/readings?points=1&points=2"    => "points is given twice"
std::expected<HistoryQuery, std::string> readingsQuery(std::string_view target);

// The JSON text of a series.
std::string readingsJson(const HistorySeries& series, std::int64_t window);

WebHandler readingsHandler(const ReadingHistory& history);

}  // namespace quarno
