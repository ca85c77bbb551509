// GET /readings: its query and the JSON text of a series.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/webreadings.h"
#include "web_fixture.h"

namespace quarno {
namespace {

// Rows that leave a parameter out show its default: a window of 3600 s, 600 points, no `since`,
// JSON. The parameters come in any order, empty parts around "&" are skipped and a "#" ends the
// query, so "window=120#frag" gives 120. `since=0` is a time of its own and differs from no
// `since`.
TEST(ReadingsQuery, ReadsTheThreeParameters) {
  struct Case {
    std::string target;
    std::int64_t window;
    std::int64_t points;
    std::optional<std::int64_t> since;
    // The default lets the rows that don't name a format leave this member out.
    ReadingsFormat format = ReadingsFormat::json;
  };
  const std::vector<Case> cases = {
      {"/readings", 3600, 600, std::nullopt},
      {"/readings?", 3600, 600, std::nullopt},
      {"/readings?window=86400&points=600", 86400, 600, std::nullopt},
      {"/readings?points=1&window=60", 60, 1, std::nullopt},
      {"/readings?window=21600&points=43200&since=1766037600", 21600, 43200, 1766037600},
      {"/readings?since=0", 3600, 600, 0},
      {"/readings?&window=600&", 600, 600, std::nullopt},
      {"/readings?window=120#frag", 120, 600, std::nullopt},
      {"/readings?format=csv&window=86400", 86400, 600, std::nullopt, ReadingsFormat::csv},
      {"/readings?format=json", 3600, 600, std::nullopt, ReadingsFormat::json},
  };
  for (const Case& c : cases) {
    auto query = readingsQuery(c.target);
    ASSERT_TRUE(query) << c.target << ": " << query.error();
    EXPECT_EQ(query->window, c.window) << c.target;
    EXPECT_EQ(query->points, c.points) << c.target;
    EXPECT_EQ(query->since, c.since) << c.target;
    EXPECT_EQ(query->format, c.format) << c.target;
  }
}

// The numbers sit one step outside each limit (59 and 86401, 0 and 43201) or aren't plain digits:
// a sign, an exponent and percent-encoded digits are refused, not interpreted. A number too large
// for an integer gets the same reason as one out of range. Names and format values are
// case-sensitive, and a repeated parameter is refused even when both values agree.
TEST(ReadingsQuery, RefusesEverythingElseWithAReason) {
  const std::string window = "window must be a whole number of seconds from 60 to 86400";
  const std::string points = "points must be a whole number from 1 to 43200";
  const std::string since = "since must be a Unix time in whole seconds";
  const std::string unknown = "unknown parameter: the parameters are window, points, since and format";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/readings?window=59", window},
      {"/readings?window=86401", window},
      {"/readings?window=", window},
      {"/readings?window", window},
      {"/readings?window=+600", window},
      {"/readings?window=6e2", window},
      {"/readings?window=%36%30%30", window},
      {"/readings?window=99999999999999999999999", window},
      {"/readings?points=0", points},
      {"/readings?points=43201", points},
      {"/readings?points=-1", points},
      {"/readings?since=-5", since},
      {"/readings?since=1.5", since},
      {"/readings?since=999999999999", since},
      {"/readings?window=600&window=600", "window is given twice"},
      {"/readings?points=6&points=6", "points is given twice"},
      {"/readings?since=1&since=1", "since is given twice"},
      {"/readings?format=csv&format=csv", "format is given twice"},
      {"/readings?format=CSV", "format must be json or csv"},
      {"/readings?format=", "format must be json or csv"},
      {"/readings?Window=600", unknown},
      {"/readings?x", unknown},
      {"/readings?=600", unknown},
  };
  for (const auto& [target, reason] : cases) {
    auto query = readingsQuery(target);
    ASSERT_FALSE(query) << target;
    EXPECT_EQ(query.error(), reason) << target;
  }
}

// Four buckets of 6 s, starting 0, 6, 12 and 18 s after `start`; the second had no beats. Each
// holds min, max, mean and the count of failed beats. The values try the number output: a mean
// with more than two decimals, one that rounds to 0, a tiny maximum, and 9e99, which fits no
// integer type.
HistorySeries sampleSeries() {
  HistorySeries series;
  series.now = 1766041200;
  series.step = 6;
  series.start = 1766037600;
  series.latest = 9e99;
  series.points = {BucketStats{21.5, 21.62, 21.5633333, 0}, std::nullopt, BucketStats{-0.5, 1e-7, 0.004999, 2},
                   BucketStats{9e99, 9e99, 9e99, 1}};
  return series;
}

// Only the mean is rounded: 21.5633333 becomes 21.56 and 0.004999 becomes 0, while the maximum
// 1e-7 stays as it is.
TEST(ReadingsJson, GivesReadingsAsReadMeansToTwoDecimalsFailedBeatsAndGapsAsNull) {
  HistorySeries series = sampleSeries();
  EXPECT_EQ(readingsJson(series, 3600),
            R"({"now":1766041200,"window":3600,"step":6,"start":1766037600,"latest":9e+99,)"
            R"("points":[[21.5,21.62,21.56,0],null,[-0.5,1e-7,0,2],[9e+99,9e+99,9e+99,1]]})");

  // With no buckets and no latest reading the members all remain: `latest` is null and `points` an
  // empty array.
  series.points.clear();
  series.latest.reset();
  EXPECT_EQ(readingsJson(series, 60),
            R"({"now":1766041200,"window":60,"step":6,"start":1766037600,"latest":null,"points":[]})");
}

// The same buckets as the JSON answer, each with its start as local time and its offset.
TEST(ReadingsCsv, GivesOneLineABucketWithItsLocalTime) {
  const char* zone = std::getenv("TZ");
  // Copied before the first setenv, which may invalidate the pointer from getenv. `zone` itself is
  // later used only to tell an unset TZ from an empty one.
  const std::string saved = zone ? zone : "";
  // POSIX zone strings count the offset westwards, so "-5:30" lies east of UTC: the start, 06:00
  // UTC, becomes 11:30+05:30 there.
  for (const auto& [tz, first] : std::vector<std::pair<std::string, std::string>>{
           {"UTC0", "2025-12-18T06:00:00+00:00"},
           {"<+0530>-5:30", "2025-12-18T11:30:00+05:30"},
           {"<-0330>3:30", "2025-12-18T02:30:00-03:30"},
       }) {
    setenv("TZ", tz.c_str(), 1);
    // Makes the C library take over the changed TZ; a conversion such as localtime_r need not look
    // at it again by itself.
    tzset();
    std::string expected = "time,min,max,mean,failed\r\n" + first + ",21.5,21.62,21.56,0\r\n";
    const std::string csv = readingsCsv(sampleSeries());
    EXPECT_EQ(csv.substr(0, expected.size()), expected) << tz;
    // The later lines are built from the first time stamp: its first 17 characters end before the
    // seconds, and from 19 on comes the offset. The seconds become 06, 12 and 18. The empty bucket
    // keeps its line, with four empty fields.
    EXPECT_EQ(csv.substr(expected.size()),
              first.substr(0, 17) + "06" + first.substr(19) + ",,,,\r\n" + first.substr(0, 17) + "12" +
                  first.substr(19) + ",-0.5,1e-7,0,2\r\n" + first.substr(0, 17) + "18" + first.substr(19) +
                  ",9e+99,9e+99,9e+99,1\r\n")
        << tz;
  }
  // The zone belongs to the whole process, so later tests would inherit it. The checks above are
  // EXPECTs, so a mismatch still gets here.
  if (zone)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// Answers are kept for the same query in the same second, but never past a new reading.
TEST(ReadingsRoute, ANewReadingShowsInTheNextAnswerAtOnce) {
  ReadingHistory history(100);
  WebRouter router;
  router.routes.push_back({"GET", "/readings", readingsHandler(history)});
  // Cuts the body at "points", because the members before it change with the clock.
  auto points = [&router] {
    webtest::Answer answer =
        webtest::parseAnswers(webtest::answerRaw(router, webtest::get("/readings?window=60&points=1")))[0];
    EXPECT_EQ(answer.header("Content-Type"), "application/json");
    return answer.body.substr(answer.body.find("\"points\""));
  };
  EXPECT_EQ(points(), R"("points":[]})");
  history.record({21.5, true});
  EXPECT_EQ(points(), R"("points":[[21.5,21.5,21.5,0]]})");
  EXPECT_EQ(points(), R"("points":[[21.5,21.5,21.5,0]]})");
  // An answer kept from the previous request would still show 21.5 alone; the new one has the
  // maximum 22.5 and the mean (21.5 + 22.5) / 2 = 22.
  history.record({22.5, true});
  EXPECT_EQ(points(), R"("points":[[21.5,22.5,22,0]]})");
}

TEST(ReadingsRoute, CsvIsADownloadOfTheSameBuckets) {
  ReadingHistory history(100);
  history.record({21.5, true});
  // A failed beat adds to the failed count only: its 0 must not become the minimum or pull down
  // the mean.
  history.record({0, false});
  WebRouter router;
  router.routes.push_back({"GET", "/readings", readingsHandler(history)});
  webtest::Answer answer =
      webtest::parseAnswers(webtest::answerRaw(router, webtest::get("/readings?window=60&points=1&format=csv")))[0];
  EXPECT_EQ(answer.status(), 200);
  EXPECT_EQ(answer.header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(answer.header("Content-Disposition"), R"(attachment; filename="quarno-readings-60s.csv")");
  EXPECT_TRUE(answer.body.starts_with("time,min,max,mean,failed\r\n")) << answer.body;
  // Only the end of the line is compared, since its time depends on when the test runs.
  EXPECT_TRUE(answer.body.ends_with(",21.5,21.5,21.5,1\r\n")) << answer.body;
}

// A call whose blocking work waits until the test runs it: what a handler does on the
// connection's thread is what has happened when it returns.
class HeldCall final : public HandlerCall {
 public:
  explicit HeldCall(std::string target) : target_(std::move(target)) { request_.target = target_; }
  // Called here because virtual calls from the base destructor would no longer reach this class's
  // overrides.
  ~HeldCall() override { finishUnanswered(); }
  const WebRequest& request() const override { return request_; }
  WebResponse& response() override { return response_; }
  void resume(std::function<WebResult()> step) override { settle(step); }
  // Keeps the work without running it, so the call stays open until runHeld().
  void runBlocking(std::function<WebResult()> work) override { held_ = std::move(work); }
  bool peerGone() const override { return false; }
  void offload(std::function<void()> work) override { runOffloaded(work); }

  // Needs work held by runBlocking(). The exchange empties `held_` first, so the same work can't
  // run twice.
  void runHeld() { settle(std::exchange(held_, nullptr)); }
  bool answered() const { return finished(); }

 private:
  // The result is dropped: the test reads `response_` directly.
  void deliver(WebResult) override {}
  std::string target_;
  WebRequest request_;
  WebResponse response_;
  std::function<WebResult()> held_;
};

// A day in 2-second buckets is milliseconds of work and hundreds of kB: the connection's thread
// doesn't make it; a day in 600 buckets it answers at once.
TEST(ReadingsRoute, LargeAnswersAreMadeOnAWorkerThread) {
  ReadingHistory history(100);
  history.record({21.5, true});
  WebHandler handler = readingsHandler(history);
  for (const auto& [target, atOnce] : std::vector<std::pair<std::string, bool>>{
           {"/readings?window=86400&points=600", true},
           {"/readings?window=3600&points=43200", true},  // 1,800 buckets of 2 s at most
           {"/readings?window=86400&points=43200", false},
           {"/readings?window=86400&points=4000&format=csv", false},
       }) {
    // The test shares ownership, so the call can still be inspected after the handler has let go
    // of it.
    auto call = std::make_shared<HeldCall>(target);
    handler(WebCall(call));
    // Checked before runHeld(): an unanswered call here shows that the handler left the work to
    // runBlocking().
    EXPECT_EQ(call->answered(), atOnce) << target;
    if (!atOnce) call->runHeld();
    EXPECT_TRUE(call->answered()) << target;
    EXPECT_EQ(call->response().status(), 200) << target;
    EXPECT_NE(call->response().body().find("21.5"), std::string::npos) << target;
  }
}

}  // namespace
}  // namespace quarno
