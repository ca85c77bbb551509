#include "app/webreadings.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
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

std::expected<HistoryQuery, std::string> readingsQuery(std::string_view target) {
  HistoryQuery query;
  std::size_t mark = target.find('?');
  if (mark == std::string_view::npos) return query;
  std::string_view rest = target.substr(mark + 1);
  rest = rest.substr(0, rest.find('#'));
  bool seenWindow = false, seenPoints = false;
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
    } else {
      return std::unexpected("unknown parameter: the parameters are window, points and since");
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
    double mean = std::round(point->mean * 100) / 100;
    text += figure(std::isfinite(mean) ? mean : point->mean);
    text += ']';
  }
  text += "]}";
  return text;
}

WebHandler readingsHandler(const ReadingHistory& history) {
  auto recent = std::make_shared<RecentAnswers>();
  return answerNow([&history, recent](const WebRequest& request, WebResponse& response) -> WebResult {
    std::expected<HistoryQuery, std::string> query = readingsQuery(request.target);
    if (!query) {
      response.setStatus(400);
      response.text(std::move(query.error()));
      return {};
    }
    // The count of readings first: a reading kept meanwhile makes a newer answer, never an older.
    const RecentAnswers::Key key{
        query->window, query->points, query->since.value_or(-1),
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count(),
        history.recorded()};
    std::shared_ptr<const std::string> text = recent->find(key);
    if (!text) {
      text = std::make_shared<const std::string>(readingsJson(history.series(*query), query->window));
      recent->keep(key, text);
    }
    response.json(*text);
    return {};
  });
}

}  // namespace quarno
