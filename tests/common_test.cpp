// Presence check, the variant property, supported clients and code texts;
// the descriptor owner both variants use.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

#include "support/device_root.h"
#include "support/log_capture.h"
#include "util/unique_fd.h"
#include "zub_file_agent.h"

using namespace zub;

// Both answers come from one device root, so a result remembered from the first call would fail
// the second check.
TEST(Common, PresenceFollowsThePackageFile) {
    DeviceRoot dev;
    EXPECT_TRUE(hasVEMO());
    dev.set_app_installed(false);
    EXPECT_FALSE(hasVEMO());
}

TEST(Common, VendorPropertyIsReadAnewAndLogged) {
    DeviceRoot dev;
    LogCapture log;
    EXPECT_TRUE(isRunWithVndEhcFwk());
    EXPECT_TRUE(log.contains("I/zub_file_agent: isRunWithVndEhcFwk: 1"));
    // The property changes between calls within one process: a value cached at the first call
    // would still answer true. The text "off" counts as false.
    dev.set_property("vendor/build.prop", "ro.vendor.dwo.va_aosp.support", "off");
    EXPECT_FALSE(isRunWithVndEhcFwk());
    EXPECT_TRUE(log.contains("I/zub_file_agent: isRunWithVndEhcFwk: 0"));
    // A 1 under another key does not turn the answer on.
    dev.set_property("vendor/build.prop", "other.key", "1");
    EXPECT_FALSE(isRunWithVndEhcFwk());
}

// Only 51 and 200 are accepted. Their direct neighbours are tried to rule out a range check, and
// -51 to rule out a check that ignores the sign.
TEST(Common, SupportedClients) {
    for (int32_t id : {0, 50, 52, 199, 201, -51})
        EXPECT_FALSE(vemofagent_is_cid_supported(id)) << id;
    EXPECT_TRUE(vemofagent_is_cid_supported(51));
    EXPECT_TRUE(vemofagent_is_cid_supported(200));
}

TEST(Common, ResultCodeTexts) {
    // The position in the array is the result code, from 0 for "OK" to 20 for the last text. An
    // entry put in the middle would shift the codes of all that follow.
    const char* const expected[] = {"OK",
                                    "Not Available",
                                    "Bad Request",
                                    "Transport Error",
                                    "Download Error",
                                    "File Write Error",
                                    "Upload Error",
                                    "Download Disabled",
                                    "Memory Lack",
                                    "Download in Retry",
                                    "Throttling Error",
                                    "Data Too Large",
                                    "Create Thread Error",
                                    "Internal Error",
                                    "Download Cancelled",
                                    "Request Denied",
                                    "Upload Request Accepted",
                                    "Upload Operation Disabled",
                                    "VEMO Init failed",
                                    "ZUB app not exist",
                                    "Network connection failed"};
    for (uint32_t code = 0; code <= 20; code++) EXPECT_STREQ(strResultCode(code), expected[code]);
    // The codes above 100 are checked one by one because they have a gap: 104 has no text of its
    // own.
    EXPECT_STREQ(strResultCode(101), "Connection Wait");
    EXPECT_STREQ(strResultCode(102), "Max Connection Wait");
    EXPECT_STREQ(strResultCode(103), "In Retry");
    EXPECT_STREQ(strResultCode(105), "Periodic Download Request Accepted");
    // These are the edges of the known ranges, the gap at 104, and 0xffffffff, which is what -1
    // becomes as an unsigned code. The fallback text is compared letter by letter.
    for (uint32_t code : {21u, 50u, 100u, 104u, 106u, 0xffffffffu})
        EXPECT_STREQ(strResultCode(code), "Unkown result error") << code;
}

TEST(Common, MessageTypeTexts) {
    // Types start at 1, so type 1 reads index 0 and type 18 index 17. The trailing space belongs
    // to each text. Type 17 lies inside the range but gets the same text as an unknown type.
    const char* const expected[] = {
        "Periodic Download Request ",
        "Immediate Download Request ",
        "Cancel Download Request ",
        "Periodic Download Result ",
        "Immediate Download Result ",
        "Periodic Download Result(NoData) ",
        "Immediate Download Result(NoData) ",
        "ORVA FM4.0 Periodic Download Request ",
        "ORVA FM4.0 Immediate Download Request ",
        "ORVA FM4.0 Periodic Download Result ",
        "ORVA FM4.0 Immediate Download Result ",
        "ORVA FM4.0 Periodic Download Result(NoData) ",
        "ORVA FM4.0 Immediate Download Result(NoData) ",
        "Cancel Download Result ",
        "Disable Download Result ",
        "Upload Request ",
        "Unkown msg type ",
        "Upload Result ",
    };
    for (int32_t type = 1; type <= 18; type++)
        EXPECT_STREQ(strCtrlMsgType(type), expected[type - 1]) << type;
    // Zero, a negative type and the first value past the end must all reach the fallback rather
    // than index a table.
    for (int32_t type : {0, -1, 19, 1000}) EXPECT_STREQ(strCtrlMsgType(type), "Unkown msg type ");
}

namespace {

bool is_open(int fd) {
    return fcntl(fd, F_GETFD) >= 0;
}

}  // namespace

// Each way a descriptor leaves its owner: reset and the owner's end close
// it, release hands it on open, close closes it at once and says how that
// went.
TEST(UniqueFd, ClosesWhatItHoldsAndHandsOnWhatItReleases) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    {
        UniqueFd read_end(ends[0]);
        UniqueFd write_end(ends[1]);
        read_end.reset();
        EXPECT_FALSE(read_end.valid());
        EXPECT_FALSE(is_open(ends[0]));
        EXPECT_EQ(write_end.release(), ends[1]);
        EXPECT_FALSE(write_end.valid());
    }
    EXPECT_TRUE(is_open(ends[1]));
    UniqueFd again(ends[1]);
    EXPECT_EQ(again.close(), 0);
    EXPECT_FALSE(again.valid());
    EXPECT_FALSE(is_open(ends[1]));
    EXPECT_EQ(again.close(), 0);  // nothing held: nothing closed
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    {
        UniqueFd owner(ends[0]);
        owner.reset(ends[1]);
        EXPECT_FALSE(is_open(ends[0]));
        EXPECT_EQ(owner.get(), ends[1]);
    }
    EXPECT_FALSE(is_open(ends[1]));
}

TEST(UniqueFd, AMoveHandsTheDescriptorOverAndClosesWhatTheTargetHeld) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    UniqueFd target(ends[0]);
    {
        UniqueFd source(ends[1]);
        target = std::move(source);
        EXPECT_FALSE(source.valid());
        EXPECT_FALSE(is_open(ends[0]));
        EXPECT_EQ(target.get(), ends[1]);
    }
    // The one moved from closed nothing as it went.
    EXPECT_TRUE(is_open(ends[1]));
    {
        UniqueFd taken(std::move(target));
        EXPECT_FALSE(target.valid());
        EXPECT_EQ(taken.get(), ends[1]);
    }
    EXPECT_FALSE(is_open(ends[1]));
}
