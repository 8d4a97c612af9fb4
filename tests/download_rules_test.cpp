// The start-request rule set both variants apply, on both build types.
#include "core/download_rules.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/device_root.h"
#include "support/log_capture.h"
#include "support/requests.h"

using namespace zub;

namespace {

// On which build types a request is accepted: "userdebug" lowers the
// shortest wait from 3600 to 300 seconds.
enum AcceptedOn { Neither, UserdebugOnly, Both };

// Also clears the connection wait, so that the rule comparing the two waits cannot cause the
// refusal and only the range of the job wait is tested.
std::function<void(FileAgent_DownloadParams&)> job_wait(int32_t seconds) {
    return [seconds](FileAgent_DownloadParams& r) {
        r.jobMaxWaitTime = seconds;
        r.connectionWaitTime = 0;
    };
}

// Sets the type together with the interval, since an interval on an immediate request is refused
// whatever its length.
std::function<void(FileAgent_DownloadParams&)> periodic_every(int32_t seconds) {
    return [seconds](FileAgent_DownloadParams& r) {
        r.requestType = 1;
        r.periodicInterval = seconds;
    };
}

// One change to an otherwise valid request and the outcome it must have. Each change is applied to
// a new request, so the cases do not depend on their order.
struct RuleCase {
    const char* name;
    std::function<void(FileAgent_DownloadParams&)> change;
    AcceptedOn accepted;
    // May be null only where accepted is Both. A UserdebugOnly case still needs its text, because
    // it is refused on the "user" pass.
    const char* message;  // the first line logged for a refusal, after "op(): "
};

// Limits are tested in pairs, the last value accepted and the first refused. The message shows
// which rule refused the request, so a case that fails for another reason is noticed. The longest
// wait, 31536000, is 365 * 86400 seconds.
const RuleCase kCases[] = {
    {"valid", [](auto&) {}, Both, nullptr},
    {"negative requestType", [](auto& r) { r.requestType = -1; }, Neither,
     "invalid parameter, please check "
     "requestType/jobMaxWaitTime/connectionWaitTime/periodicInterval"},
    {"negative connection wait", [](auto& r) { r.connectionWaitTime = -5; }, Neither,
     "invalid parameter, please check "
     "requestType/jobMaxWaitTime/connectionWaitTime/periodicInterval"},
    {"client 50", [](auto& r) { r.clientId = 50; }, Neither, "invalid parameter:clientId 50"},
    {"client 52", [](auto& r) { r.clientId = 52; }, Neither, "invalid parameter:clientId 52"},
    {"client 200", [](auto& r) { r.clientId = 200; }, Both, nullptr},
    {"version 2.10", [](auto& r) { r.clientVersion = "2.10"; }, Both, nullptr},
    {"version 13.0.1", [](auto& r) { r.clientVersion = "13.0.1"; }, Both, nullptr},
    {"version 1.2", [](auto& r) { r.clientVersion = "1.2"; }, Neither,
     "invalid client Version[1.2]"},
    {"version 3.0", [](auto& r) { r.clientVersion = "3.0"; }, Neither,
     "invalid client Version[3.0]"},
    {"version empty", [](auto& r) { r.clientVersion = ""; }, Neither, "invalid client Version[]"},
    {"job wait 0", [](auto& r) { r.jobMaxWaitTime = 0; }, Both, nullptr},
    {"job wait 299", job_wait(299), Neither, "invalid parameter:jobMaxWaitTime"},
    {"job wait 300", job_wait(300), UserdebugOnly, "invalid parameter:jobMaxWaitTime"},
    {"job wait 3599", job_wait(3599), UserdebugOnly, "invalid parameter:jobMaxWaitTime"},
    {"job wait 3600", job_wait(3600), Both, nullptr},
    {"job wait max", [](auto& r) { r.jobMaxWaitTime = 31536000; }, Both, nullptr},
    {"job wait max+1", [](auto& r) { r.jobMaxWaitTime = 31536001; }, Neither,
     "invalid parameter:jobMaxWaitTime"},
    {"conn wait 0", [](auto& r) { r.connectionWaitTime = 0; }, Both, nullptr},
    {"conn wait 299", [](auto& r) { r.connectionWaitTime = 299; }, Neither,
     "invalid parameter:connectionWaitTime"},
    {"conn wait 300", [](auto& r) { r.connectionWaitTime = 300; }, UserdebugOnly,
     "invalid parameter:connectionWaitTime"},
    {"conn wait 3599", [](auto& r) { r.connectionWaitTime = 3599; }, UserdebugOnly,
     "invalid parameter:connectionWaitTime"},
    {"conn wait max+1",
     [](auto& r) {
         // With the job wait at 0 the two waits are not compared, which leaves the upper limit as
         // the reason for the refusal.
         r.jobMaxWaitTime = 0;
         r.connectionWaitTime = 31536001;
     },
     Neither, "invalid parameter:connectionWaitTime"},
    {"periodic without interval", [](auto& r) { r.requestType = 1; }, Neither,
     "invalid parameter:periodicInterval"},
    {"immediate with interval", [](auto& r) { r.periodicInterval = 3600; }, Neither,
     "invalid parameter:periodicInterval"},
    {"periodic 299", periodic_every(299), Neither, "invalid parameter:periodicInterval"},
    {"periodic 300", periodic_every(300), UserdebugOnly, "invalid parameter:periodicInterval"},
    {"periodic 3600",
     [](auto& r) {
         // The same interval as in "immediate with interval" above, which is refused: the request
         // type alone makes the difference.
         r.requestType = 1;
         r.periodicInterval = 3600;
     },
     Both, nullptr},
    {"periodic max",
     [](auto& r) {
         // Type 2 takes an interval just as type 1 does.
         r.requestType = 2;
         r.periodicInterval = 31536000;
     },
     Both, nullptr},
    {"job wait equals conn wait",
     [](auto& r) {
         // 7200 is in range for either wait on both build types, so being equal is the only reason
         // for the refusal.
         r.jobMaxWaitTime = 7200;
         r.connectionWaitTime = 7200;
     },
     Neither, "invalid parameter:jobMaxWaitTime/connectionWaitTime"},
    {"job wait 0 with conn wait",
     [](auto& r) {
         // A job wait of 0 is exempt from the comparison, although it is less than the connection
         // wait.
         r.jobMaxWaitTime = 0;
         r.connectionWaitTime = 7200;
     },
     Both, nullptr},
    {"connection type 3", [](auto& r) { r.connectionType = 3; }, Neither,
     "invalid parameter:connectionType"},
    {"throttle limit 200", [](auto& r) { r.throttleLimit = 200; }, Both, nullptr},
    {"throttle limit 201", [](auto& r) { r.throttleLimit = 201; }, Neither,
     "invalid parameter:throttle limit 0-200"},
    {"throttle interval 4", [](auto& r) { r.throttleInterval = 4; }, Neither,
     "invalid parameter:throttle interval 5mins-30days"},
    {"throttle interval 5", [](auto& r) { r.throttleInterval = 5; }, Both, nullptr},
    {"throttle interval 43200", [](auto& r) { r.throttleInterval = 43200; }, Both, nullptr},
    {"throttle interval 43201", [](auto& r) { r.throttleInterval = 43201; }, Neither,
     "invalid parameter:throttle interval 5mins-30days"},
    {"category lower case", [](auto& r) { r.throttleCategory = "orva"; }, Neither,
     "invalid parameter:throttle category"},
    {"category null", [](auto& r) { r.throttleCategory = nullptr; }, Neither,
     "invalid parameter:throttle category"},
    {"category TIVAR_EPH", [](auto& r) { r.throttleCategory = "TIVAR_EPH"; }, Both, nullptr},
    {"legacy skips throttle",
     [](auto& r) {
         // Three values that are each refused in the cases above: a null category, a limit over
         // 200 and an interval under 5. Under version 1.1 none of them is checked.
         r.clientVersion = "1.1";
         r.throttleCategory = nullptr;
         r.throttleLimit = 999;
         r.throttleInterval = 0;
     },
     Both, nullptr},
    {"legacy with an unknown category",
     [](auto& r) {
         r.clientVersion = "1.1";
         r.throttleCategory = "bad";
     },
     Both, nullptr},
    {"client 51 empty strings",
     [](auto& r) {
         // Empty strings pass for this client, while the next case shows client 200 being refused
         // for an empty context alone.
         r.key = "";
         r.context = "";
     },
     Both, nullptr},
    {"client 200 empty context",
     [](auto& r) {
         r.clientId = 200;
         r.context = "";
     },
     Neither, "invalid parameter, please check clientVersion/key/context"},
    // A line feed would add a line to the request text that the app obeys.
    {"key with a line feed", [](auto& r) { r.key = "abc\nrequestType=1"; }, Neither,
     "invalid parameter:key holds a control character"},
    {"version with a tab", [](auto& r) { r.clientVersion = "2.1\t"; }, Neither,
     "invalid parameter:clientVersion holds a control character"},
    {"context with a carriage return", [](auto& r) { r.context = "c\r"; }, Neither,
     "invalid parameter:context holds a control character"},
    {"category with DEL", [](auto& r) { r.throttleCategory = "ORVA\x7f"; }, Neither,
     "invalid parameter:throttle category"},
    {"legacy category with a line feed",
     [](auto& r) {
         // Version 1.1 skips the list of known categories, as "bad" shows above, but not the scan
         // for control characters. The message therefore names the scan and not the throttle rule.
         r.clientVersion = "1.1";
         r.throttleCategory = "x\ny";
     },
     Neither, "invalid parameter:throttleCategory holds a control character"},
    {"key in UTF-8", [](auto& r) { r.key = "cl\xc3\xa9"; }, Both, nullptr},
};

}  // namespace

// Runs every case on both build types and with both version sets, and expects the same outcome
// from the two sets. A version that only one set accepts cannot go in the table; it has its own
// test below.
TEST(DownloadRules, TableOnBothBuildTypes) {
    for (const char* build_type : {"user", "userdebug"}) {
        DeviceRoot::Options options;
        options.build_type = build_type;
        DeviceRoot dev(options);
        const bool debug = std::string(build_type) == "userdebug";
        for (const RuleCase& c : kCases) {
            // For "job wait 300", accepted is UserdebugOnly: true on the "userdebug" pass and
            // false on "user".
            const bool accepted = c.accepted == Both || (debug && c.accepted == UserdebugOnly);
            for (VersionSet versions : {VersionSet::Socket, VersionSet::Dropbox}) {
                SCOPED_TRACE(std::string(c.name) + " on " + build_type);
                // A new capture for each check, so that lines[0] below is the first line of this
                // call and not of an earlier case.
                LogCapture log;
                // Built anew on each pass; otherwise the change of one case would carry over into
                // the next.
                FileAgent_DownloadParams req = extended_download();
                c.change(req);
                EXPECT_EQ(check_download_rules(req, "op", versions),
                          accepted ? FA_OK : FA_BAD_REQUEST);
                std::vector<std::string> lines = log.lines();
                if (accepted) {
                    // An accepted request must pass in silence.
                    EXPECT_TRUE(lines.empty());
                } else {
                    // Stops the test here, since reading lines[0] of an empty list would be
                    // undefined.
                    ASSERT_FALSE(lines.empty());
                    // Only the first line is compared, because a refusal may log more, as with the
                    // empty strings of client 200.
                    EXPECT_EQ(lines[0], std::string("D/zub_file_agent: op(): ") + c.message);
                }
            }
        }
    }
}

// Only the exact text "userdebug" lowers the limit. "userdebug2" would pass a prefix comparison,
// and the unset type checks that a missing value counts as not debug.
TEST(DownloadRules, UserdebugLowersTheShortestWait) {
    for (const char* build_type : {"userdebug", "user", "userdebug2", "eng", "(unset)"}) {
        DeviceRoot::Options options;
        // "(unset)" stands for a null build type. The list cannot hold the null itself, because
        // each entry is turned into a std::string.
        options.build_type = std::string(build_type) == "(unset)" ? nullptr : build_type;
        DeviceRoot dev(options);
        bool debug = std::string(build_type) == "userdebug";
        FileAgent_DownloadParams req = extended_download();
        req.connectionWaitTime = 300;
        EXPECT_EQ(check_download_rules(req, "op", VersionSet::Socket),
                  debug ? FA_OK : FA_BAD_REQUEST)
            << build_type;
        // One second below the lowered limit, so it is refused on every build type.
        req.connectionWaitTime = 299;
        EXPECT_EQ(check_download_rules(req, "op", VersionSet::Socket), FA_BAD_REQUEST);
        // The request must be reset: a connection wait of 299 left in it would refuse the periodic
        // request whatever its interval.
        req = extended_download();
        req.requestType = 1;
        req.periodicInterval = 300;
        EXPECT_EQ(check_download_rules(req, "op", VersionSet::Dropbox),
                  debug ? FA_OK : FA_BAD_REQUEST)
            << build_type;
    }
}

// The same request goes through both calls, so the version set is the only thing that can change
// the outcome.
TEST(DownloadRules, VersionFourteenOnlyThroughTheDropbox) {
    DeviceRoot dev;
    FileAgent_DownloadParams req = extended_download();
    req.clientVersion = "14.07";
    EXPECT_EQ(check_download_rules(req, "op", VersionSet::Socket), FA_BAD_REQUEST);
    EXPECT_EQ(check_download_rules(req, "op", VersionSet::Dropbox), FA_OK);
}

// Two strings are empty at once, which shows that the check does not stop at the first: a summary
// line comes first, then one line each for key and context.
TEST(DownloadRules, Client200LogsEachEmptyString) {
    DeviceRoot dev;
    LogCapture log;
    FileAgent_DownloadParams req = extended_download();
    req.clientId = 200;
    req.key = "";
    req.context = "";
    EXPECT_EQ(check_download_rules(req, "zubfagent_start_download_hal_impl", VersionSet::Dropbox),
              FA_BAD_REQUEST);
    auto lines = log.lines();
    // The count is asserted before the lines are indexed, and it also rules out a line for the
    // version, which is not empty.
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
    // Length 0 tests a string that ends at once, and 9 goes past a round of eight bytes, so that a
    // remainder after a full round is covered too.
    for (size_t length = 0; length <= 9; length++) {
        std::string clean(length, 'k');
        FileAgent_DownloadParams req = extended_download();
        // The request only borrows the pointer, so clean must stay alive and unchanged while the
        // check runs.
        req.key = clean.c_str();
        RequestStringLengths lengths;
        ASSERT_EQ(check_request_strings(req, "op", &lengths), FA_OK) << length;
        // The measured length must be exact at every size; the three strings that do not change
        // show that each length lands in its own field.
        EXPECT_EQ(lengths.key, length);
        EXPECT_EQ(lengths.clientVersion, strlen(req.clientVersion));
        EXPECT_EQ(lengths.context, strlen(req.context));
        EXPECT_EQ(lengths.throttleCategory, strlen(req.throttleCategory));
        for (size_t at = 0; at < length; at++) {
            // The edges of the refused ranges: the first value after the terminator, the last
            // before the space, and DEL.
            for (char control : {'\x01', '\x1f', '\x7f'}) {
                std::string dirty = clean;
                dirty[at] = control;
                // dirty is gone after this round, so the key is set again before each check.
                req.key = dirty.c_str();
                // The lengths are optional: with a null pointer the strings are still checked.
                EXPECT_EQ(check_request_strings(req, "op", nullptr), FA_BAD_REQUEST)
                    << "length " << length << " at " << at;
            }
        }
    }
    // Neither the space nor bytes above DEL are control characters.
    FileAgent_DownloadParams req = extended_download();
    // The space, 0x20, comes right after the last refused value 0x1f, and 0x80 right after DEL.
    // Where char is signed, 0x80 and 0xff are negative, so a plain signed "less than space"
    // comparison would refuse them.
    req.key = " \x80\xff ";
    EXPECT_EQ(check_request_strings(req, "op", nullptr), FA_OK);
}
