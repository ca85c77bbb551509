// GET /readings: its query and the JSON text of a series.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/webreadings.h"
#include "web_fixture.h"

namespace quarno {
namespace {

TEST(ReadingsQuery, ReadsTheThreeParameters) {
  struct Case {
    std::string target;
    std::int64_t window;
    std::int64_t points;
    std::optional<std::int64_t> since;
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
  };
  for (const Case& c : cases) {
    auto query = readingsQuery(c.target);
    ASSERT_TRUE(query) << c.target << ": " << query.error();
    EXPECT_EQ(query->window, c.window) << c.target;
    EXPECT_EQ(query->points, c.points) << c.target;
    EXPECT_EQ(query->since, c.since) << c.target;
  }
}

TEST(ReadingsQuery, RefusesEverythingElseWithAReason) {
  const std::string window = "window must be a whole number of seconds from 60 to 86400";
  const std::string points = "points must be a whole number from 1 to 43200";
  const std::string since = "since must be a Unix time in whole seconds";
  const std::string unknown = "unknown parameter: the parameters are window, points and since";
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

TEST(ReadingsJson, GivesReadingsAsReadMeansToTwoDecimalsAndGapsAsNull) {
  HistorySeries series;
  series.now = 1766041200;
  series.step = 6;
  series.start = 1766037600;
  series.points = {BucketStats{21.5, 21.62, 21.5633333}, std::nullopt, BucketStats{-0.5, 1e-7, 0.004999},
                   BucketStats{9e99, 9e99, 9e99}};
  EXPECT_EQ(readingsJson(series, 3600),
            R"({"now":1766041200,"window":3600,"step":6,"start":1766037600,)"
            R"("points":[[21.5,21.62,21.56],null,[-0.5,1e-7,0],[9e+99,9e+99,9e+99]]})");

  series.points.clear();
  EXPECT_EQ(readingsJson(series, 60),
            R"({"now":1766041200,"window":60,"step":6,"start":1766037600,"points":[]})");
}

// Answers are kept for the same query in the same second, but never past a new reading.
TEST(ReadingsRoute, ANewReadingShowsInTheNextAnswerAtOnce) {
  ReadingHistory history(100);
  WebRouter router;
  router.routes.push_back({"GET", "/readings", readingsHandler(history)});
  auto points = [&router] {
    webtest::Answer answer =
        webtest::parseAnswers(webtest::answerRaw(router, webtest::get("/readings?window=60&points=1")))[0];
    EXPECT_EQ(answer.header("Content-Type"), "application/json");
    return answer.body.substr(answer.body.find("\"points\""));
  };
  EXPECT_EQ(points(), R"("points":[]})");
  history.record({21.5, true});
  EXPECT_EQ(points(), R"("points":[[21.5,21.5,21.5]]})");
  EXPECT_EQ(points(), R"("points":[[21.5,21.5,21.5]]})");
  history.record({22.5, true});
  EXPECT_EQ(points(), R"("points":[[21.5,22.5,22]]})");
}

}  // namespace
}  // namespace quarno
