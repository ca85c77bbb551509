// GET /readings of the real program against the device simulator: a spike of one reading and
// the device falling silent, as the buckets show them, following with `since`, and a refused
// query, each with the headers of every answer.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "web_quarno.h"

namespace quarno {
namespace {

using namespace std::chrono_literals;
using test::ask;
using test::request;
using test::WebQuarno;
using webtest::Answer;

boost::json::object readings(const std::string& query) {
  Answer answer = ask(request("GET", "/readings" + query));
  EXPECT_EQ(answer.status(), 200) << answer.body;
  EXPECT_EQ(answer.header("Content-Type"), "application/json");
  EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), "*");
  return boost::json::parse(answer.body).as_object();
}

int temperatureStatus() { return ask(request("GET", "/cmd/~G")).status(); }
std::string temperature() { return ask(request("GET", "/cmd/~G")).body; }

TEST(WebReadings, ASpikeAndASilentDeviceAreInTheBucketsAndFollowingGivesOnlyTheNewer) {
  test::TempDir control;
  const std::string controlFile = control / "control";
  WebQuarno quarno({.simulator = {"--control", controlFile}});
  ASSERT_TRUE(test::waitUntil([] { return temperatureStatus() == 200; }));

  // One reading of 40.0, then the device says nothing for a while, then answers again.
  test::writeFile(controlFile, "answer=~G40.0\n");
  ASSERT_TRUE(test::waitUntil([] { return temperature() == "40.0"; })) << temperature();
  test::writeFile(controlFile, "silent\n");
  ASSERT_TRUE(test::waitUntil([] { return temperatureStatus() == 400; }));
  std::this_thread::sleep_for(3s);
  std::filesystem::remove(controlFile);
  ASSERT_TRUE(test::waitUntil([] { return temperatureStatus() == 200; }));
  std::this_thread::sleep_for(2500ms);

  boost::json::object all = readings("?window=60&points=30");
  EXPECT_EQ(all.at("window").as_int64(), 60);
  EXPECT_EQ(all.at("step").as_int64(), 2);
  const boost::json::array& points = all.at("points").as_array();
  ASSERT_LE(points.size(), 30U);
  // In order: readings, the spike, the gap, readings again.
  std::size_t spike = points.size(), gap = points.size();
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (points[i].is_array() && points[i].as_array()[1].to_number<double>() == 40.0 && spike == points.size())
      spike = i;
    if (points[i].is_null() && spike < i && gap == points.size()) gap = i;
  }
  ASSERT_LT(spike, points.size()) << boost::json::serialize(all);
  ASSERT_LT(gap, points.size()) << boost::json::serialize(all);
  EXPECT_TRUE(points.front().is_array()) << boost::json::serialize(all);
  EXPECT_TRUE(points.back().is_array()) << boost::json::serialize(all);
  EXPECT_LT(points.back().as_array()[1].to_number<double>(), 40.0);

  // The spike survives a window of one bucket a minute.
  boost::json::object coarse = readings("?window=120&points=2");
  bool spikeKept = false;
  for (const boost::json::value& point : coarse.at("points").as_array()) {
    spikeKept |= point.is_array() && point.as_array()[1].to_number<double>() == 40.0;
  }
  EXPECT_TRUE(spikeKept) << boost::json::serialize(coarse);

  // Following from the last bucket held: that bucket and the newer ones alone.
  const std::int64_t last = all.at("start").as_int64() + static_cast<std::int64_t>(points.size() - 1) * 2;
  boost::json::object newer = readings("?window=60&points=30&since=" + std::to_string(last));
  EXPECT_EQ(newer.at("start").as_int64(), last);
  EXPECT_GE(newer.at("points").as_array().size(), 1U);
  EXPECT_LE(newer.at("points").as_array().size(), 4U);

  Answer refused = ask(request("GET", "/readings?points=0"));
  EXPECT_EQ(refused.status(), 400);
  EXPECT_EQ(refused.body, "points must be a whole number from 1 to 43200");
  EXPECT_EQ(refused.header("Access-Control-Allow-Origin"), "*");
}

}  // namespace
}  // namespace quarno
