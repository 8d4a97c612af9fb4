// Texts of the result codes and control message types.
#include "zub_file_agent.h"

namespace {

// The position is the result code itself, so the order must follow the code values: 0 gives "OK",
// 2 "Bad Request" and 19 "ZUB app not exist". A text inserted in the middle would shift the ones
// behind it.
const char* const kResultTexts[] = {
    "OK",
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
    "Network connection failed",
};

// Message types start at 1, so type 1 is at position 0 and type 16, "Upload Request ", at position
// 15. Type 17 holds the same text as an unknown type, which keeps "Upload Result " at 18. Each
// text ends in a space.
const char* const kMsgTypeTexts[] = {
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

}  // namespace

extern "C" {

// The text of a result code ("OK" for 0 ... "Network connection failed"
// for 20, and the four progress codes); "Unkown result error" for any
// other number.  Never null; the text is static.  Any thread.
const char* strResultCode(FileAgent_ResultCode code) {
    constexpr uint32_t kTableSize = sizeof kResultTexts / sizeof kResultTexts[0];
    // The table covers 0 to 20, so the switch is reached only by codes from 21 up, which are named
    // one by one.
    if (code < kTableSize) return kResultTexts[code];
    switch (code) {
        case FA_CONNECTION_WAIT:
            return "Connection Wait";
        case FA_MAX_CONNECTION_WAIT:
            return "Max Connection Wait";
        case FA_IN_RETRY:
            return "In Retry";
        case FA_PERIODIC_DOWNLOAD_REQUEST_ACCEPTED:
            return "Periodic Download Request Accepted";
        default:
            return "Unkown result error";
    }
}

// The text of a control message type from 1 to 18, each ending in a
// blank; "Unkown msg type " for any other number.  Never null; the text is
// static.  Any thread.
const char* strCtrlMsgType(int32_t type) {
    constexpr int32_t kTableSize = sizeof kMsgTypeTexts / sizeof kMsgTypeTexts[0];
    // Both bounds are checked before the subtraction: type 0 would read position -1, while 18 is
    // the last valid type and reads position 17.
    if (type < 1 || type > kTableSize) return "Unkown msg type ";
    return kMsgTypeTexts[type - 1];
}

}  // extern "C"
