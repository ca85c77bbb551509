#include "mqtt/brokeraddress.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace quarno;

TEST(BrokerAddress, ReadsTheSchemeUserHostPortAndPrefix) {
  struct Case {
    std::string url;
    BrokerAddress address;
  };
  for (const auto& [url, address] : std::initializer_list<Case>{
           {"mqtt://broker", {false, "", "broker", 1883, "quarno"}},
           {"mqtts://broker", {true, "", "broker", 8883, "quarno"}},
           {"mqtt://ha@10.0.0.2:1884", {false, "ha", "10.0.0.2", 1884, "quarno"}},
           {"mqtts://ha@broker.lan:8884/home/lab", {true, "ha", "broker.lan", 8884, "home/lab"}},
           {"mqtt://broker/sensors", {false, "", "broker", 1883, "sensors"}},
           {"mqtt://[::1]", {false, "", "::1", 1883, "quarno"}},
           {"mqtt://user.name@[fe80::1]:65535/x", {false, "user.name", "fe80::1", 65535, "x"}},
           {"mqtt://broker/K\xc3\xbc" "che/a$b", {false, "", "broker", 1883, "K\xc3\xbc" "che/a$b"}},
           {"mqtt://broker/\xf0\x9f\x8c\xa1", {false, "", "broker", 1883, "\xf0\x9f\x8c\xa1"}},
           {"mqtt://broker/" + std::string(1024, 'a'), {false, "", "broker", 1883, std::string(1024, 'a')}},
       }) {
    auto parsed = parseBrokerAddress(url);
    ASSERT_TRUE(parsed) << url << ": " << parsed.error();
    EXPECT_EQ(*parsed, address) << url;
  }
}

TEST(BrokerAddress, RefusesWhatIsNoBrokerAddress) {
  struct Case {
    std::string url;
    std::string reason;
  };
  for (const auto& [url, reason] : std::initializer_list<Case>{
           {"", "mqtt address must begin with mqtt:// or mqtts://"},
           {"broker", "mqtt address must begin with mqtt:// or mqtts://"},
           {"tcp://broker", "mqtt address must begin with mqtt:// or mqtts://"},
           {"MQTT://broker", "mqtt address must begin with mqtt:// or mqtts://"},
           {"mqtt://", "mqtt address without a host"},
           {"mqtt://:1883", "mqtt address without a host"},
           {"mqtt://ha@", "mqtt address without a host"},
           {"mqtt://ha:secret@broker", "mqtt address with a password: put it in QUARNO_MQTT_PASSWORD"},
           {"mqtt://@broker", "mqtt address with an empty user name"},
           {"mqtt://a@b@broker", "mqtt address with two @"},
           {"mqtt://broker:0", "mqtt address with a bad port"},
           {"mqtt://broker:65536", "mqtt address with a bad port"},
           {"mqtt://broker:", "mqtt address with a bad port"},
           {"mqtt://broker:+1", "mqtt address with a bad port"},
           {"mqtt://broker:18x3", "mqtt address with a bad port"},
           {"mqtt://broker/", "mqtt address with an empty topic prefix"},
           {"mqtt://broker/a//b", "mqtt topic prefix with an empty level"},
           {"mqtt://broker/a/", "mqtt topic prefix with an empty level"},
           {"mqtt://broker/a/#", "mqtt topic prefix with a wildcard (+ or #)"},
           {"mqtt://broker/+/x", "mqtt topic prefix with a wildcard (+ or #)"},
           {"mqtt://bro ker", "mqtt address with a blank or a control character"},
           {"mqtt://broker/a\nb", "mqtt address with a blank or a control character"},
           {"mqtt://bro%6ber", "mqtt address with a bad host name"},
           {"mqtt://[::1", "mqtt address with an unclosed ["},
           {"mqtt://[xyz]", "mqtt address with a bad IPv6 address"},
           {"mqtt://[::1]x", "mqtt address with a bad port"},
           // Prefixes that can never work.
           {"mqtt://broker/$SYS", "mqtt topic prefix beginning with $ (the broker's own topics)"},
           {"mqtt://broker/$share/x", "mqtt topic prefix beginning with $ (the broker's own topics)"},
           {"mqtt://broker/a\xc2\x85", "mqtt topic prefix with a control character"},
           {"mqtt://broker/a\xc2\x9f" "b", "mqtt topic prefix with a control character"},
           {"mqtt://broker/a\xff", "mqtt topic prefix that is not UTF-8"},
           {"mqtt://broker/a\xc3", "mqtt topic prefix that is not UTF-8"},
           {"mqtt://broker/\xed\xa0\x80", "mqtt topic prefix that is not UTF-8"},
           {"mqtt://broker/\xef\xbf\xbf", "mqtt topic prefix with a noncharacter"},
           {"mqtt://broker/\xef\xbf\xbe", "mqtt topic prefix with a noncharacter"},
           {"mqtt://broker/\xef\xb7\x90", "mqtt topic prefix with a noncharacter"},
           {"mqtt://broker/\xf0\x9f\xbf\xbf", "mqtt topic prefix with a noncharacter"},
           {"mqtt://broker/" + std::string(1025, 'a'), "mqtt topic prefix longer than 1024 bytes"},
           {"mqtt://broker/" + std::string(70000, 'a'), "mqtt topic prefix longer than 1024 bytes"},
           {"mqtt://\xc2\x85@broker", "mqtt user name with a control character"},
           {"mqtt://\xff@broker", "mqtt user name that is not UTF-8"},
       }) {
    auto parsed = parseBrokerAddress(url);
    ASSERT_FALSE(parsed) << url;
    EXPECT_EQ(parsed.error(), reason) << url;
  }
}

TEST(BrokerAddress, NamesTheBrokerWithoutUserOrPrefix) {
  EXPECT_EQ(brokerName(*parseBrokerAddress("mqtts://ha@broker/x")), "mqtts://broker:8883");
  EXPECT_EQ(brokerName(*parseBrokerAddress("mqtt://[::1]:1")), "mqtt://[::1]:1");
}

TEST(BrokerAddress, ThePasswordComesFromTheEnvironment) {
  unsetenv("QUARNO_MQTT_PASSWORD");
  EXPECT_EQ(mqttPassword(), std::nullopt);
  setenv("QUARNO_MQTT_PASSWORD", "p@ss:word", 1);
  EXPECT_EQ(mqttPassword(), "p@ss:word");
  setenv("QUARNO_MQTT_PASSWORD", "", 1);
  EXPECT_EQ(mqttPassword(), "");
  unsetenv("QUARNO_MQTT_PASSWORD");
}
