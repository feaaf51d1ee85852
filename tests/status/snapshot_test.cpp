#include <cmath>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "status/server.hpp"
#include "status/snapshot.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

status::Snapshot holding_over() {
    status::Snapshot s;
    s.version = "0.1.0";
    s.uptime_s = 12.3456;
    s.status_line = "Holding over · 2.4 s of 10 s · Art-Net to 2.255.255.255";
    s.state = "holding_over";
    s.held_s = 2.43;
    s.hold_over_s = 10;
    s.timecode = "10:00:01:02";
    s.frame_rate = 30000.0 / 1001.0;
    s.drop_frame = true;
    s.rate_text = "29.97 fps DF";
    s.link_state = "connected";
    s.live_code = "STAGE-7";
    s.ltc = {"Out \"A\"", true, {1, 2}, true, false, -12.0, -12.04};
    s.artnet = {"2.255.255.255", true};
    s.counters = {{"reconnections", "Tries.", 3}};
    return s;
}

TEST(StatusJson, EveryDocumentedFieldAndTheLiveCodeOnlyWhenAsked) {
    const auto document = nlohmann::json::parse(status::status_json(holding_over(), false));
    EXPECT_EQ(document["state"], "holding_over");
    EXPECT_EQ(nlohmann::json::parse(status::status_json(holding_over(), false)).dump().find("0000"), std::string::npos)
        << "figures print as short decimals";
    EXPECT_EQ(document["silent_reason"], nullptr) << "only a silent output has a reason";
    EXPECT_EQ(document["verified"], false) << "the output check's mark, off unless it reads the timeline";
    EXPECT_EQ(document["status_line"], holding_over().status_line);
    EXPECT_DOUBLE_EQ(document["held_s"].get<double>(), 2.4);
    EXPECT_EQ(document["timecode"], "10:00:01:02");
    EXPECT_DOUBLE_EQ(document["frame_rate"].get<double>(), 29.97);
    EXPECT_EQ(document["drop_frame"], true);
    EXPECT_EQ(document["link"]["state"], "connected");
    EXPECT_EQ(document["link"]["round_trip_ms"], nullptr) << "not measured: null, not 0";
    EXPECT_EQ(document["link"]["reconnecting"], false);
    EXPECT_FALSE(document["link"].contains("live_code"));
    EXPECT_EQ(document["outputs"]["ltc"]["device"], "Out \"A\"");
    EXPECT_EQ(document["outputs"]["ltc"]["channels"], nlohmann::json::array({1, 2}));
    EXPECT_DOUBLE_EQ(document["outputs"]["ltc"]["level_dbfs"].get<double>(), -12.04);
    EXPECT_EQ(document["outputs"]["artnet"]["target"], "2.255.255.255");
    EXPECT_EQ(document["outputs"]["mtc"]["port"], nullptr);
    EXPECT_EQ(document["counters"]["reconnections"], 3);
    EXPECT_THAT(status::status_json(holding_over(), false), Not(HasSubstr("STAGE-7")));
    EXPECT_EQ(nlohmann::json::parse(status::status_json(holding_over(), true))["link"]["live_code"], "STAGE-7");

    // Bytes that are not UTF-8 (a device name from the audio server) still give JSON.
    auto odd = holding_over();
    odd.ltc.device = std::string("Out \xff");
    EXPECT_TRUE(nlohmann::json::accept(status::status_json(odd, false)));
}

// Every sample's family is announced with HELP and TYPE before it, every name carries the prefix.
TEST(Metrics, ExpositionFormatWithThePrefix) {
    const std::string text = status::metrics_text(holding_over());
    std::istringstream lines(text);
    std::string line;
    std::string announced;
    int samples = 0;
    while (std::getline(lines, line)) {
        if (line.starts_with("# TYPE ")) {
            announced = line.substr(7, line.find(' ', 7) - 7);
            continue;
        }
        if (line.starts_with("# HELP ")) {
            continue;
        }
        ASSERT_TRUE(line.starts_with("tessaline_")) << line;
        EXPECT_EQ(line.substr(0, announced.size()), announced) << line;
        ++samples;
    }
    EXPECT_GT(samples, 10);
    EXPECT_THAT(text, HasSubstr("tessaline_output_state{state=\"holding_over\"} 1\n"));
    EXPECT_THAT(text, HasSubstr("tessaline_output_state{state=\"locked\"} 0\n"));
    EXPECT_THAT(text, HasSubstr("tessaline_link_state{state=\"connected\"} 1\n"));
    EXPECT_THAT(text, HasSubstr("# TYPE tessaline_reconnections_total counter\ntessaline_reconnections_total 3\n"));
    EXPECT_THAT(text, HasSubstr("tessaline_output_level_dbfs -12.04"));
    EXPECT_THAT(text, Not(HasSubstr("round_trip"))) << "an unknown round trip is no sample";
    EXPECT_THAT(text, Not(HasSubstr("STAGE-7")));

    auto silent = status::Snapshot{};
    silent.version = "a\"b\\";
    const std::string quiet = status::metrics_text(silent);
    EXPECT_THAT(quiet, HasSubstr("tessaline_info{version=\"a\\\"b\\\\\"} 1\n"));
    EXPECT_THAT(quiet, HasSubstr("tessaline_output_level_dbfs -Inf\n"));
    EXPECT_THAT(quiet, HasSubstr("tessaline_output_state{state=\"silent\"} 1\n"));
}

TEST(Events, InOrderWithTheirNumbersAndTheNextToAskFor) {
    const auto empty = nlohmann::json::parse(status::events_json({}, 7));
    EXPECT_EQ(empty["events"], nlohmann::json::array());
    EXPECT_EQ(empty["next"], 7);
    const auto two = nlohmann::json::parse(status::events_json({{8, R"({"event":"locked"})"}, {9, "not json"}}, 7));
    ASSERT_EQ(two["events"].size(), 2u);
    EXPECT_EQ(two["events"][0]["event"], "locked");
    EXPECT_EQ(two["events"][0]["number"], 8);
    EXPECT_EQ(two["events"][1]["number"], 9);
    EXPECT_EQ(two["next"], 9);
}

TEST(Secret, SameOnlyWhenEqual) {
    EXPECT_TRUE(status::same_secret("0123456789abcdef", "0123456789abcdef"));
    for (const char* other : {"", "0123456789abcde", "0123456789abcdefg", "1123456789abcdef", "0123456789abcdeF"}) {
        EXPECT_FALSE(status::same_secret(other, "0123456789abcdef")) << other;
    }
    EXPECT_FALSE(status::same_secret(std::string_view("0123456789abcdef\0", 17), "0123456789abcdef"));
}

TEST(Listen, AddressesTheSettingTakes) {
    struct Row {
        const char* text;
        bool parses;
        bool loopback;
        bool ipv6;
    };
    for (const Row& row :
         {Row{"127.0.0.1:8750", true, true, false}, Row{"127.1.2.3:0", true, true, false},
          Row{"0.0.0.0:8750", true, false, false}, Row{"192.168.1.20:65535", true, false, false},
          Row{"[::1]:8750", true, true, true}, Row{"[::]:8750", true, false, true},
          Row{"localhost:8750", false, false, false}, Row{"127.0.0.1", false, false, false},
          Row{"127.0.0.1:", false, false, false}, Row{"127.0.0.1:65536", false, false, false},
          Row{"127.0.0.1:-1", false, false, false}, Row{"127.0.0.1:80x", false, false, false},
          Row{"::1:8750", false, false, false}, Row{"[::1]8750", false, false, false}, Row{"", false, false, false}}) {
        const auto parsed = status::parse_listen_address(row.text);
        ASSERT_EQ(parsed.ok(), row.parses) << row.text;
        if (parsed) {
            EXPECT_EQ(parsed->loopback, row.loopback) << row.text;
            EXPECT_EQ(parsed->ipv6, row.ipv6) << row.text;
        }
    }
}

TEST(Listen, BeyondLoopbackOnlyWithAToken) {
    EXPECT_TRUE(status::check_listen("127.0.0.1:8750", "").ok());
    const auto refused = status::check_listen("0.0.0.0:8750", "");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error_text(), "status endpoint on 0.0.0.0:8750 needs `status_token`");
    EXPECT_TRUE(status::check_listen("0.0.0.0:8750", "0123456789abcdef").ok());
    EXPECT_FALSE(status::check_listen("0.0.0.0:8750", "short").ok()) << "a token one could guess";
    EXPECT_FALSE(status::check_listen("127.0.0.1:8750", std::string(300, 'x')).ok());
}

}  // namespace
