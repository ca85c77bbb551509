#include "app/webreadings.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "text/numfmt.h"

namespace quarno {
namespace {

constexpr std::int64_t longestWindow = 86'400;

// A whole decimal number from `low` to `high`, digits alone.
std::optional<std::int64_t> digitsIn(std::string_view text, std::int64_t low, std::int64_t high) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < low || value > high) return std::nullopt;
  return value;
}

// A bucket's figure: the reading as read, or the mean to two decimals.
std::string figure(double value) { return jsonNumber(value).value_or("null"); }

// The answers to the latest queries. A series changes only with a new reading or the time, so
// every page that asks the same in the same second, and every request of a busy client, gets a
// copy of one answer instead of summing up to a day of readings again.
class RecentAnswers {
 public:
  struct Key {
    std::int64_t window, points, since, now;
    ReadingsFormat format;
    std::uint64_t recorded;
    bool operator==(const Key&) const = default;
  };

  std::shared_ptr<const std::string> find(const Key& key) const {
    std::lock_guard lock(mutex_);
    for (const auto& [stored, text] : answers_) {
      if (text && stored == key) return text;
    }
    return nullptr;
  }
  void keep(const Key& key, std::shared_ptr<const std::string> text) {
    std::lock_guard lock(mutex_);
    answers_[next_] = {key, std::move(text)};
    next_ = (next_ + 1) % answers_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::array<std::pair<Key, std::shared_ptr<const std::string>>, 8> answers_{};
  std::size_t next_ = 0;
};

}  // namespace

// A bucket's start as local time with its offset: "2025-12-18T06:00:06+01:00".
std::string isoTime(std::int64_t unixSeconds) {
  const std::time_t time = static_cast<std::time_t>(unixSeconds);
  std::tm local{};
  if (!localtime_r(&time, &local)) return std::to_string(unixSeconds);
  char text[96];  // room for any field's widest form, which the compiler checks
  const long offset = local.tm_gmtoff;
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, offset < 0 ? '-' : '+',
                minutes / 60, minutes % 60);
  return text;
}

// The mean as answered: to two decimals where that stays a finite number.
double shownMean(double mean) {
  double rounded = std::round(mean * 100) / 100;
  return std::isfinite(rounded) ? rounded : mean;
}

std::expected<ReadingsQuery, std::string> readingsQuery(std::string_view target) {
  ReadingsQuery query;
  std::size_t mark = target.find('?');
  if (mark == std::string_view::npos) return query;
  std::string_view rest = target.substr(mark + 1);
  rest = rest.substr(0, rest.find('#'));
  bool seenWindow = false, seenPoints = false, seenFormat = false;
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t equals = pair.find('=');
    std::string_view name = pair.substr(0, equals);
    std::string_view value = equals == std::string_view::npos ? std::string_view{} : pair.substr(equals + 1);
    if (name == "window") {
      if (seenWindow) return std::unexpected("window is given twice");
      seenWindow = true;
      auto window = digitsIn(value, 60, longestWindow);
      if (!window) return std::unexpected("window must be a whole number of seconds from 60 to 86400");
      query.window = *window;
    } else if (name == "points") {
      if (seenPoints) return std::unexpected("points is given twice");
      seenPoints = true;
      auto points = digitsIn(value, 1, static_cast<std::int64_t>(ReadingHistory::daySlots));
      if (!points) return std::unexpected("points must be a whole number from 1 to 43200");
      query.points = *points;
    } else if (name == "since") {
      if (query.since) return std::unexpected("since is given twice");
      query.since = digitsIn(value, 0, 99'999'999'999);
      if (!query.since) return std::unexpected("since must be a Unix time in whole seconds");
    } else if (name == "format") {
      if (seenFormat) return std::unexpected("format is given twice");
      seenFormat = true;
      if (value == "json")
        query.format = ReadingsFormat::json;
      else if (value == "csv")
        query.format = ReadingsFormat::csv;
      else
        return std::unexpected("format must be json or csv");
    } else {
      return std::unexpected("unknown parameter: the parameters are window, points, since and format");
    }
  }
  return query;
}

std::string readingsJson(const HistorySeries& series, std::int64_t window) {
  std::string text;
  text.reserve(96 + series.points.size() * 22);
  text += "{\"now\":";
  text += std::to_string(series.now);
  text += ",\"window\":";
  text += std::to_string(window);
  text += ",\"step\":";
  text += std::to_string(series.step);
  text += ",\"start\":";
  text += std::to_string(series.start);
  text += ",\"latest\":";
  text += series.latest ? figure(*series.latest) : "null";
  text += ",\"points\":[";
  bool firstPoint = true;
  for (const std::optional<BucketStats>& point : series.points) {
    if (!firstPoint) text += ',';
    firstPoint = false;
    if (!point) {
      text += "null";
      continue;
    }
    text += '[';
    text += figure(point->min);
    text += ',';
    text += figure(point->max);
    text += ',';
    text += figure(shownMean(point->mean));
    text += ',';
    text += std::to_string(point->failed);
    text += ']';
  }
  text += "]}";
  return text;
}

std::string readingsCsv(const HistorySeries& series) {
  std::string text = "time,min,max,mean,failed\r\n";
  text.reserve(32 + series.points.size() * 48);
  std::int64_t time = series.start;
  for (const std::optional<BucketStats>& point : series.points) {
    text += isoTime(time);
    if (point) {
      text += ',';
      text += figure(point->min);
      text += ',';
      text += figure(point->max);
      text += ',';
      text += figure(shownMean(point->mean));
      text += ',';
      text += std::to_string(point->failed);
    } else {
      text += ",,,,";
    }
    text += "\r\n";
    time += series.step;
  }
  return text;
}

namespace {

// The answer's text in the form asked for.
std::string answerText(const ReadingHistory& history, const ReadingsQuery& query) {
  HistorySeries series = history.series(query);
  return query.format == ReadingsFormat::csv ? readingsCsv(series) : readingsJson(series, query.window);
}

void sendAnswer(WebResponse& response, const ReadingsQuery& query, const std::string& text) {
  if (query.format == ReadingsFormat::json) {
    response.json(text);
    return;
  }
  response.setStatus(200);
  response.text(text);
  response.setContentType("text/csv; charset=utf-8");
  response.setHeader("Content-Disposition",
                     "attachment; filename=\"quarno-readings-" + std::to_string(query.window) + "s.csv\"");
}

}  // namespace

WebHandler readingsHandler(const ReadingHistory& history) {
  auto recent = std::make_shared<RecentAnswers>();
  return [&history, recent](WebCall call) {
    std::expected<ReadingsQuery, std::string> query = readingsQuery(call.request().target);
    if (!query) {
      call.response().setStatus(400);
      call.response().text(std::move(query.error()));
      call.finish();
      return;
    }
    // The count of readings first: a reading kept meanwhile makes a newer answer, never an older.
    const RecentAnswers::Key key{
        query->window,
        query->points,
        query->since.value_or(-1),
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count(),
        query->format,
        history.recorded()};
    if (std::shared_ptr<const std::string> text = recent->find(key)) {
      sendAnswer(call.response(), *query, *text);
      call.finish();
      return;
    }
    auto make = [call, &history, recent, query = *query, key]() -> WebResult {
      auto text = std::make_shared<const std::string>(answerText(history, query));
      recent->keep(key, text);
      sendAnswer(call.response(), query, *text);
      return {};
    };
    // A day in 2-second buckets is some milliseconds of work and hundreds of kB: made where it
    // holds up no other connection of this one's thread.
    const std::int64_t buckets = std::min(query->points, query->window / 2) + 1;
    if (buckets > readingsBucketsInline)
      call.runBlocking(make);
    else
      call.finish(make());
  };
}

}  // namespace quarno
