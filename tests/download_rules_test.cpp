// The start-request rule set both variants apply, on both build types.
#include "core/download_rules.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "support/device_root.h"
#include "support/log_capture.h"

namespace {

FileAgent_DownloadParams valid_request() {
    FileAgent_DownloadParams req = {};
    req.clientId = 51;
    req.requestType = 0;
    req.jobMaxWaitTime = 7200;
    req.connectionType = 2;
    req.connectionWaitTime = 3600;
    req.clientVersion = "2.1";
    req.key = "abc";
    req.context = "ctx";
    req.throttleCategory = "ORVA";
    req.throttleLimit = 10;
    req.throttleInterval = 60;
    return req;
}

struct RuleCase {
    const char* name;
    std::function<void(FileAgent_DownloadParams&)> change;
    bool accepted;
    const char* message;  // the line logged for a refusal
};

const RuleCase kCases[] = {
    {"valid", [](auto&) {}, true, nullptr},
    {"negative requestType", [](auto& r) { r.requestType = -1; }, false,
     "invalid parameter, please check "
     "requestType/jobMaxWaitTime/connectionWaitTime/periodicInterval"},
    {"negative connection wait", [](auto& r) { r.connectionWaitTime = -5; }, false,
     "please check requestType/jobMaxWaitTime"},
    {"client 50", [](auto& r) { r.clientId = 50; }, false, "invalid parameter:clientId 50"},
    {"client 200", [](auto& r) { r.clientId = 200; }, true, nullptr},
    {"version 2.10", [](auto& r) { r.clientVersion = "2.10"; }, true, nullptr},
    {"version 13.0.1", [](auto& r) { r.clientVersion = "13.0.1"; }, true, nullptr},
    {"version 1.2", [](auto& r) { r.clientVersion = "1.2"; }, false, "invalid client Version[1.2]"},
    {"version 3.0", [](auto& r) { r.clientVersion = "3.0"; }, false, "invalid client Version[3.0]"},
    {"version empty", [](auto& r) { r.clientVersion = ""; }, false, "invalid client Version[]"},
    {"job wait 0", [](auto& r) { r.jobMaxWaitTime = 0; }, true, nullptr},
    {"job wait 3599", [](auto& r) { r.jobMaxWaitTime = 3599; }, false,
     "invalid parameter:jobMaxWaitTime"},
    {"job wait max", [](auto& r) { r.jobMaxWaitTime = 31536000; }, true, nullptr},
    {"job wait max+1", [](auto& r) { r.jobMaxWaitTime = 31536001; }, false,
     "invalid parameter:jobMaxWaitTime"},
    {"conn wait 0", [](auto& r) { r.connectionWaitTime = 0; }, true, nullptr},
    {"conn wait 3599", [](auto& r) { r.connectionWaitTime = 3599; }, false,
     "invalid parameter:connectionWaitTime"},
    {"periodic without interval", [](auto& r) { r.requestType = 1; }, false,
     "invalid parameter:periodicInterval"},
    {"immediate with interval", [](auto& r) { r.periodicInterval = 3600; }, false,
     "invalid parameter:periodicInterval"},
    {"periodic 3600",
     [](auto& r) {
         r.requestType = 1;
         r.periodicInterval = 3600;
     },
     true, nullptr},
    {"periodic max",
     [](auto& r) {
         r.requestType = 2;
         r.periodicInterval = 31536000;
     },
     true, nullptr},
    {"job wait equals conn wait",
     [](auto& r) {
         r.jobMaxWaitTime = 7200;
         r.connectionWaitTime = 7200;
     },
     false, "invalid parameter:jobMaxWaitTime/connectionWaitTime"},
    {"job wait 0 with conn wait",
     [](auto& r) {
         r.jobMaxWaitTime = 0;
         r.connectionWaitTime = 7200;
     },
     true, nullptr},
    {"connection type 3", [](auto& r) { r.connectionType = 3; }, false,
     "invalid parameter:connectionType"},
    {"throttle limit 200", [](auto& r) { r.throttleLimit = 200; }, true, nullptr},
    {"throttle limit 201", [](auto& r) { r.throttleLimit = 201; }, false,
     "invalid parameter:throttle limit 0-200"},
    {"throttle interval 4", [](auto& r) { r.throttleInterval = 4; }, false,
     "throttle interval 5mins-30days"},
    {"throttle interval 5", [](auto& r) { r.throttleInterval = 5; }, true, nullptr},
    {"throttle interval 43200", [](auto& r) { r.throttleInterval = 43200; }, true, nullptr},
    {"throttle interval 43201", [](auto& r) { r.throttleInterval = 43201; }, false,
     "throttle interval 5mins-30days"},
    {"category lower case", [](auto& r) { r.throttleCategory = "orva"; }, false,
     "invalid parameter:throttle category"},
    {"category null", [](auto& r) { r.throttleCategory = nullptr; }, false,
     "invalid parameter:throttle category"},
    {"category TIVAR_EPH", [](auto& r) { r.throttleCategory = "TIVAR_EPH"; }, true, nullptr},
    {"legacy skips throttle",
     [](auto& r) {
         r.clientVersion = "1.1";
         r.throttleCategory = nullptr;
         r.throttleLimit = 999;
     },
     true, nullptr},
    {"client 51 empty strings",
     [](auto& r) {
         r.key = "";
         r.context = "";
     },
     true, nullptr},
    {"client 200 empty context",
     [](auto& r) {
         r.clientId = 200;
         r.context = "";
     },
     false, "context is emptry string"},
    // A line feed would add a line to the request text that the app obeys.
    {"key with a line feed", [](auto& r) { r.key = "abc\nrequestType=1"; }, false,
     "invalid parameter:key holds a control character"},
    {"version with a tab", [](auto& r) { r.clientVersion = "2.1\t"; }, false,
     "invalid parameter:clientVersion holds a control character"},
    {"context with a carriage return", [](auto& r) { r.context = "c\r"; }, false,
     "invalid parameter:context holds a control character"},
    {"category with DEL", [](auto& r) { r.throttleCategory = "ORVA\x7f"; }, false,
     "invalid parameter:throttle category"},
    {"legacy category with a line feed",
     [](auto& r) {
         r.clientVersion = "1.1";
         r.throttleCategory = "x\ny";
     },
     false, "invalid parameter:throttleCategory holds a control character"},
    {"key in UTF-8", [](auto& r) { r.key = "cl\xc3\xa9"; }, true, nullptr},
};

}  // namespace

TEST(DownloadRules, TableOnAUserBuild) {
    DeviceRoot dev;
    for (const RuleCase& c : kCases) {
        for (VersionSet versions : {VersionSet::Socket, VersionSet::Dropbox}) {
            LogCapture log;
            FileAgent_DownloadParams req = valid_request();
            c.change(req);
            FileAgent_ResultCode code = check_download_rules(req, "op", versions);
            EXPECT_EQ(code, c.accepted ? FA_OK : FA_BAD_REQUEST) << c.name;
            if (c.message != nullptr) {
                EXPECT_TRUE(log.contains(std::string("D/zub_file_agent: op(): ") + c.message) ||
                            log.contains(c.message))
                    << c.name;
            } else {
                EXPECT_TRUE(log.lines().empty()) << c.name;
            }
        }
    }
}

TEST(DownloadRules, UserdebugLowersTheShortestWait) {
    for (const char* build_type : {"userdebug", "user", "userdebug2", "eng"}) {
        DeviceRoot::Options options;
        options.build_type = build_type;
        DeviceRoot dev(options);
        bool debug = std::string(build_type) == "userdebug";
        FileAgent_DownloadParams req = valid_request();
        req.connectionWaitTime = 300;
        EXPECT_EQ(check_download_rules(req, "op", VersionSet::Socket),
                  debug ? FA_OK : FA_BAD_REQUEST)
            << build_type;
        req.connectionWaitTime = 299;
        EXPECT_EQ(check_download_rules(req, "op", VersionSet::Socket), FA_BAD_REQUEST);
        req = valid_request();
        req.requestType = 1;
        req.periodicInterval = 300;
        EXPECT_EQ(check_download_rules(req, "op", VersionSet::Dropbox),
                  debug ? FA_OK : FA_BAD_REQUEST)
            << build_type;
    }
}

TEST(DownloadRules, VersionFourteenOnlyThroughTheDropbox) {
    DeviceRoot dev;
    FileAgent_DownloadParams req = valid_request();
    req.clientVersion = "14.07";
    EXPECT_EQ(check_download_rules(req, "op", VersionSet::Socket), FA_BAD_REQUEST);
    EXPECT_EQ(check_download_rules(req, "op", VersionSet::Dropbox), FA_OK);
}

TEST(DownloadRules, Client200LogsEachEmptyString) {
    DeviceRoot dev;
    LogCapture log;
    FileAgent_DownloadParams req = valid_request();
    req.clientId = 200;
    req.key = "";
    req.context = "";
    EXPECT_EQ(check_download_rules(req, "zubfagent_start_download_hal_impl", VersionSet::Dropbox),
              FA_BAD_REQUEST);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0],
              "D/zub_file_agent: zubfagent_start_download_hal_impl(): invalid parameter, please "
              "check clientVersion/key/context");
    EXPECT_EQ(lines[1],
              "D/zub_file_agent: zubfagent_start_download_hal_impl(): key is empty string");
    EXPECT_EQ(lines[2],
              "D/zub_file_agent: zubfagent_start_download_hal_impl(): context is emptry string");
}

// The scan takes several bytes a round: a control character at any offset,
// and the end of a string at any offset, must each be found where they are.
TEST(DownloadRules, ControlCharacterFoundAtEveryOffsetAndLengthsMeasured) {
    for (size_t length = 0; length <= 9; length++) {
        std::string clean(length, 'k');
        FileAgent_DownloadParams req = valid_request();
        req.key = clean.c_str();
        RequestStringLengths lengths;
        ASSERT_EQ(check_request_strings(req, "op", &lengths), FA_OK) << length;
        EXPECT_EQ(lengths.key, length);
        EXPECT_EQ(lengths.clientVersion, strlen(req.clientVersion));
        EXPECT_EQ(lengths.context, strlen(req.context));
        EXPECT_EQ(lengths.throttleCategory, strlen(req.throttleCategory));
        for (size_t at = 0; at < length; at++) {
            for (char control : {'\x01', '\x1f', '\x7f'}) {
                std::string dirty = clean;
                dirty[at] = control;
                req.key = dirty.c_str();
                EXPECT_EQ(check_request_strings(req, "op", nullptr), FA_BAD_REQUEST)
                    << "length " << length << " at " << at;
            }
        }
    }
    // Neither the space nor bytes above DEL are control characters.
    FileAgent_DownloadParams req = valid_request();
    req.key = " \x80\xff ";
    EXPECT_EQ(check_request_strings(req, "op", nullptr), FA_OK);
}
