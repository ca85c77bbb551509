#include "mqtt/discovery.h"

#include <gtest/gtest.h>

#include <limits>

using namespace quarno;

TEST(DeviceIdentity, IsReadFromTheFiveFieldsOfTheIdentityAnswer) {
  struct Case {
    std::string answer;
    std::optional<DeviceIdentity> identity;
  };
  for (const auto& [answer, identity] : std::initializer_list<Case>{
           {"~IQUARNO-1 Q1-004711 rev.C 2024-01-15 v1.0.3",
            DeviceIdentity{"QUARNO-1", "Q1-004711", "v1.0.3"}},
           {"~IM S R D V", DeviceIdentity{"M", "S", "V"}},
           {"~IM S R D V\r", DeviceIdentity{"M", "S", "V"}},
           {"Err", std::nullopt},
           {"~G23.5", std::nullopt},
           {"~IQUARNO-1 Q1-004711 rev.C 2024-01-15", std::nullopt},
           {"~IQUARNO-1  Q1-004711 rev.C 2024-01-15", std::nullopt},
           {"~I", std::nullopt},
           {"~I   ", std::nullopt},
           // Blanks at the end are no field.
           {"~IQUARNO-1 Q1-004711 rev.C 2024-01-15 v1.0.3 ", DeviceIdentity{"QUARNO-1", "Q1-004711", "v1.0.3"}},
           {"~IQUARNO-1 Q1-004711 rev.C 2024-01-15 v1.0.3 \t \r", DeviceIdentity{"QUARNO-1", "Q1-004711", "v1.0.3"}},
           // A serial number with blanks: what lies between the model and the last three fields.
           {"~IQUARNO-1 Q1 004711 rev.C 2024-01-15 v1.0.3", DeviceIdentity{"QUARNO-1", "Q1 004711", "v1.0.3"}},
           {"~IQUARNO-1 A  B rev.C 2024-01-15 v1.0.3", DeviceIdentity{"QUARNO-1", "A  B", "v1.0.3"}},
           {"~IQUARNO-1 Q1-004711 rev.C 2024-01-15 v1.0.3 x", DeviceIdentity{"QUARNO-1", "Q1-004711 rev.C", "x"}},
           {"~IQUARNO-1   rev.C 2024-01-15 v1.0.3", std::nullopt},
           {"~I Q1 rev.C 2024-01-15 v1.0.3", std::nullopt},
           {"~IQUARNO-1 Q1 rev.C  v1.0.3", std::nullopt},
       }) {
    EXPECT_EQ(parseIdentity(answer), identity) << answer;
  }
}

TEST(DeviceIdentity, TheSensorIdKeepsOnlyWhatTopicsAndIdsAllow) {
  EXPECT_EQ(sensorId("Q1-004711"), "Q1-004711");
  EXPECT_EQ(sensorId("a_B-9"), "a_B-9");
  EXPECT_EQ(sensorId("A/B+#7.x"), "A_B__7_x");
  EXPECT_EQ(sensorId("K\xc3\xbc"), "K__");
}

TEST(DeviceIdentity, ASerialWithABlankGivesAnIdWithout) {
  EXPECT_EQ(sensorId(parseIdentity("~IQUARNO-1 Q1 004711 rev.C 2024-01-15 v1.0.3")->serial), "Q1_004711");
}

TEST(ClientId, IsQuarnoAndSixteenHexDigitsOfThePrefixAndId) {
  struct Case {
    std::string prefix;
    std::string id;
    std::string clientId;
  };
  // 64-bit FNV-1a of "<prefix>/<id>": fixed values, so that an id never changes across builds.
  for (const auto& [prefix, id, expected] : std::initializer_list<Case>{
           {"quarno", "Q1-004711", "quarno16724f9538b568aa"},
           {"home/lab", "Q1-004711", ""},
           {"", "", "quarnoaf63a24c860189fe"},
       }) {
    std::string made = clientId(prefix, id);
    if (!expected.empty()) EXPECT_EQ(made, expected) << prefix << "/" << id;
    EXPECT_EQ(made.size(), 22u) << made;
    EXPECT_TRUE(made.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") ==
                std::string::npos)
        << made;
  }
  EXPECT_EQ(clientId("quarno", "A_B"), clientId("quarno", "A_B"));
  EXPECT_NE(clientId("quarno", "A_B"), clientId("quarno", "A-B"));
  EXPECT_NE(clientId("quarno", "Q1"), clientId("other", "Q1"));
}

TEST(DeviceName, IsTheDisplayNameOrTheModel) {
  DeviceIdentity identity{"QUARNO-1", "Q1-004711", "v1.0.3"};
  struct Case {
    std::string alias;
    std::string name;
  };
  for (const auto& [alias, name] : std::initializer_list<Case>{
           {"Küche", "Küche"},
           {" Lab 2 ", " Lab 2 "},
           {"", "QUARNO-1"},
           {"   ", "QUARNO-1"},
           {"\t\r\n", "QUARNO-1"},
       }) {
    EXPECT_EQ(deviceName(alias, identity), name) << alias;
  }
}

TEST(SensorTopics, LieUnderThePrefixAndTheDiscoveryPrefix) {
  SensorTopics topics = sensorTopics("home/lab", "Q1-7");
  EXPECT_EQ(topics.temperature, "home/lab/Q1-7/temperature");
  EXPECT_EQ(topics.availability, "home/lab/Q1-7/availability");
  EXPECT_EQ(topics.discovery, "homeassistant/sensor/quarno_Q1-7/temperature/config");
  EXPECT_EQ(topics.uniqueId, "quarno_Q1-7_temperature");
  EXPECT_EQ(topics.deviceId, "quarno_Q1-7");
}

// The field names are those of Home Assistant's MQTT sensor and its device block.
TEST(DiscoveryRecord, DescribesATemperatureSensorOfTheDevice) {
  SensorTopics topics = sensorTopics("quarno", "Q1-004711");
  DeviceIdentity identity{"QUARNO-1", "Q1-004711", "v1.0.3"};
  EXPECT_EQ(discoveryRecord(topics, identity, "Küche & \"Lab\""),
            "{\"name\":\"Temperature\",\"unique_id\":\"quarno_Q1-004711_temperature\","
            "\"device_class\":\"temperature\",\"state_class\":\"measurement\","
            "\"unit_of_measurement\":\"\xc2\xb0"
            "C\",\"state_topic\":\"quarno/Q1-004711/temperature\","
            "\"availability_topic\":\"quarno/Q1-004711/availability\",\"payload_available\":\"online\","
            "\"payload_not_available\":\"offline\",\"device\":{\"identifiers\":[\"quarno_Q1-004711\"],"
            "\"name\":\"Küche \\u0026 \\\"Lab\\\"\",\"model\":\"QUARNO-1\",\"serial_number\":\"Q1-004711\","
            "\"sw_version\":\"v1.0.3\"},\"origin\":{\"name\":\"quarno\"}}");
}

TEST(TemperaturePayload, IsPlainDecimalOrNothing) {
  struct Case {
    double value;
    std::optional<std::string> payload;
  };
  for (const auto& [value, payload] : std::initializer_list<Case>{
           {23.5, "23.5"},
           {23.0, "23"},
           {-4.0, "-4"},
           {0.25, "0.25"},
           {1e-5, "0.00001"},
           {9e9, "9000000000"},
           {0.1 + 0.2, "0.30000000000000004"},
           {std::numeric_limits<double>::infinity(), std::nullopt},
           {-std::numeric_limits<double>::infinity(), std::nullopt},
           {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
       }) {
    EXPECT_EQ(temperaturePayload(value), payload) << value;
  }
}
