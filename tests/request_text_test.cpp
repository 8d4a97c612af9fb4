// Request names and the three text layouts shared by both variants.
#include "core/request_text.h"

#include <gtest/gtest.h>

#include <string>

#include "support/requests.h"

using namespace zub;

namespace {

// Client 51, "1.1", key abc, immediate, 7200/1/3600, context xyz, id 7.
FileAgent_DownloadParams worked_example() {
    return legacy_download("abc", 7);
}

// The name is copied out of the local buffer into the returned string. The length check is an
// EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value, so a
// name that is too long still comes back, and the caller's comparison fails as well.
std::string name_of(RequestKind kind, const FileAgent_DownloadParams& req) {
    char out[kNameSize];
    int len = format_request_name(kind, req, out, sizeof out);
    EXPECT_LT(len, static_cast<int>(sizeof out));
    return out;
}

// Holds only for texts that fit: the formatter returns the full length even when the buffer is too
// small, so a cut text would make len differ from strlen.
std::string text_of(RequestKind kind, const FileAgent_DownloadParams& req) {
    char out[kRequestTextSize];
    int len = format_request_text(kind, req, out, sizeof out);
    EXPECT_EQ(len, static_cast<int>(strlen(out)));
    return out;
}

}  // namespace

TEST(RequestText, LegacyWorkedExample) {
    FileAgent_DownloadParams req = worked_example();
    EXPECT_EQ(name_of(RequestKind::Download, req), "51-1.1-abc.req");
    std::string text = text_of(RequestKind::Download, req);
    EXPECT_EQ(text,
              "clientID=51\nversion=1.1\nkey=abc\nrequestType=0\nrequestTimer=7200\nconnType=1\n"
              "connTimer=3600\ncontext=xyz\nperiodicInterval=0\ntransactionID=7\n@");
    // LengthsAreReportedNotSilentlyCut builds its sizes on this 138; a change of layout must be
    // carried over there.
    EXPECT_EQ(text.size(), 138u);

    EXPECT_EQ(name_of(RequestKind::Cancel, req), "51-1.1-abc.cancel");
    std::string cancel = text_of(RequestKind::Cancel, req);
    EXPECT_EQ(cancel, "clientID=51\nversion=1.1\nkey=abc\ntransactionID=7\n@");
    EXPECT_EQ(cancel.size(), 49u);
}

TEST(RequestText, ExtendedVersionUsesTheDigestAndThrottleLines) {
    FileAgent_DownloadParams req = worked_example();
    req.clientVersion = "2.1";
    req.throttleCategory = "PIV";
    req.throttleLimit = 200;
    req.throttleInterval = 43200;
    // The 32 hex digits are the MD5 of "abc". Only the file name carries the digest; the text
    // below still has the key itself.
    EXPECT_EQ(name_of(RequestKind::Download, req), "51-2.1-900150983cd24fb0d6963f7d28e17f72.req");
    EXPECT_EQ(name_of(RequestKind::Cancel, req), "51-2.1-900150983cd24fb0d6963f7d28e17f72.cancel");
    std::string text = text_of(RequestKind::Download, req);
    EXPECT_NE(text.find("\nkey=abc\n"), std::string::npos);
    const std::string tail = "\nthrottleCategory=PIV\nthrottleLimit=200\nthrottleInterval=43200\n@";
    // Must stop the test on failure: with a shorter text the unsigned subtraction below would wrap
    // and substr would throw.
    ASSERT_GT(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);

    req.throttleCategory = nullptr;
    EXPECT_NE(text_of(RequestKind::Download, req).find("\nthrottleCategory=ORVA\n"),
              std::string::npos);
    // The cancellation layout is the same for every version.
    EXPECT_EQ(text_of(RequestKind::Cancel, req),
              "clientID=51\nversion=2.1\nkey=abc\ntransactionID=7\n@");
}

TEST(RequestText, EmptyKeyAndUnsignedTransaction) {
    FileAgent_DownloadParams req = worked_example();
    req.clientVersion = "2.1";
    req.key = "";
    // An empty key is not hashed even for an extended version, so nothing stands between the last
    // dash and the suffix.
    EXPECT_EQ(name_of(RequestKind::Download, req), "51-2.1-.req");
    req.transactionID = 0x80000001u;
    // Printed as a signed 32-bit number, this id would read -2147483647.
    EXPECT_NE(text_of(RequestKind::Cancel, req).find("transactionID=2147483649\n"),
              std::string::npos);
}

TEST(RequestText, LengthsAreReportedNotSilentlyCut) {
    FileAgent_DownloadParams req = worked_example();
    std::string context;
    char out[kRequestTextSize];
    // 138 characters with a 3-character context: grow it to exactly 1023, then 1024.
    context.assign(3 + 1023 - 138, 'c');
    // The context is now 888 characters long: 135 for the rest of the text plus 888 gives 1023.
    req.context = context.c_str();
    EXPECT_EQ(format_request_text(RequestKind::Download, req, out, sizeof out), 1023);
    EXPECT_EQ(strlen(out), 1023u);
    context.push_back('c');
    // push_back may reallocate the string, so the pointer has to be taken again.
    req.context = context.c_str();
    EXPECT_EQ(format_request_text(RequestKind::Download, req, out, sizeof out), 1024);

    std::string key(300, 'k');
    req.key = key.c_str();
    char name[kNameSize];
    // With version 1.1 the key goes in unhashed, so the full name would be 7 + 300 + 4 = 311
    // characters.
    EXPECT_GE(format_request_name(RequestKind::Download, req, name, sizeof name),
              static_cast<int>(kNameSize));
    EXPECT_EQ(strlen(name), kNameSize - 1);
}

TEST(RequestText, KeyName) {
    char digest[kKeyDigestSize];
    EXPECT_STREQ(request_key_name("1.1", "a.b", digest), "a.b");
    EXPECT_STREQ(request_key_name("1.10", "abc", digest), "abc");
    // Begins with the digit 1 yet takes the digest, while 1.10 above does not: the whole major
    // number decides, not its first character.
    EXPECT_STREQ(request_key_name("13.0", "abc", digest), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_STREQ(request_key_name("2.1", "", digest), "");
}
