// Byte order on the wire, whatever the host: the control message goes out
// as the record lies in memory and must read little-endian, both in the
// records the library sends and in those it reads.  The library's bytes are
// taken and given here one by one, never through the record, so that an
// encoding or decoding of another order shows.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/socket_agent_fixture.h"
#include "zub_app/io_util.h"
#include "zub_file_agent.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Offsets of the record's fields and its size.
constexpr size_t kTypeAt = 0, kClientIdAt = 4, kStatusAt = 8, kNameAt = 12, kLenAt = 524,
                 kTidAt = 528, kRecordSize = 532;

template <typename Record>
Bytes bytes_of(const Record& record) {
    Bytes out(sizeof record);
    memcpy(out.data(), &record, sizeof record);
    return out;
}

Bytes slice(const Bytes& bytes, size_t offset, size_t len) {
    return Bytes(bytes.begin() + offset, bytes.begin() + offset + len);
}

uint32_t get_le32(const Bytes& bytes, size_t at) {
    return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
           static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

void put_le32(Bytes* bytes, size_t at, uint32_t value) {
    for (size_t i = 0; i < 4; i++) (*bytes)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// A result record as the app puts it on the wire, byte by byte.
Bytes result_record(uint32_t type, int32_t status, const std::string& name, uint32_t len,
                    uint32_t tid) {
    Bytes record(kRecordSize, 0);
    put_le32(&record, kTypeAt, type);
    put_le32(&record, kClientIdAt, 51);
    put_le32(&record, kStatusAt, static_cast<uint32_t>(status));
    memcpy(record.data() + kNameAt, name.data(), name.size());
    put_le32(&record, kLenAt, len);
    put_le32(&record, kTidAt, tid);
    return record;
}

}  // namespace

TEST(WireByteOrder, ControlMessageIsLittleEndian) {
    FileAgent_ControlMsg msg;
    memset(&msg, 0, sizeof msg);
    msg.type = MSG_UPLOAD_REQUEST;
    msg.clientId = -2;
    msg.status = 0x01020304;
    strcpy(msg.fname, "51-1.1-abc.cancel");
    msg.len = 49;
    msg.transactionID = 0xA1B2C3D4u;
    Bytes wire = bytes_of(msg);

    struct Field {
        const char* name;
        size_t offset;
        Bytes expected;
    };
    const Field fields[] = {
        {"type", 0, {0x10, 0x00, 0x00, 0x00}},
        {"clientId", 4, {0xFE, 0xFF, 0xFF, 0xFF}},
        {"status", 8, {0x04, 0x03, 0x02, 0x01}},
        {"len", 524, {0x31, 0x00, 0x00, 0x00}},
        {"transactionID", 528, {0xD4, 0xC3, 0xB2, 0xA1}},
    };
    for (const Field& field : fields)
        EXPECT_EQ(slice(wire, field.offset, field.expected.size()), field.expected) << field.name;

    const char name[] = "51-1.1-abc.cancel";
    EXPECT_EQ(slice(wire, 12, sizeof name), Bytes(name, name + sizeof name));
    EXPECT_EQ(slice(wire, 12 + sizeof name, 524 - 12 - sizeof name),
              Bytes(524 - 12 - sizeof name, 0))
        << "every byte after the name up to len is zero";
}

class WireByteOrderOfTheAgent : public SocketAgentTest {
protected:
    // Reads len bytes of what the library sent; empty on a failure.
    Bytes read_sent(size_t len) {
        Bytes bytes(len);
        auto deadline = zub_app::Clock::now() + std::chrono::seconds(10);
        if (!zub_app::read_exact(peer_.connection_fd(), bytes.data(), len, deadline)) return {};
        return bytes;
    }

    zub_app::SocketPeer peer_{dev_.root()};
};

// A cancellation's record: a transaction id of four distinct bytes shows
// their order; len counts the text that follows.
TEST_F(WireByteOrderOfTheAgent, RequestRecordTheLibrarySendsIsLittleEndian) {
    ASSERT_EQ(init_socket_agent(), FA_OK);
    FileAgent_CancelParams cancel = legacy_download("abc", 0xA1B2C3D4u);
    ASSERT_EQ(zubfagent_cancel_download_sys_impl(&cancel), FA_OK);
    ASSERT_TRUE(peer_.accept());
    Bytes record = read_sent(kRecordSize);
    ASSERT_EQ(record.size(), kRecordSize);
    EXPECT_EQ(slice(record, kTypeAt, 4), Bytes({MSG_CANCEL_DOWNLOAD_REQUEST, 0, 0, 0}));
    EXPECT_EQ(slice(record, kClientIdAt, 4), Bytes({51, 0, 0, 0}));
    EXPECT_EQ(slice(record, kTidAt, 4), Bytes({0xD4, 0xC3, 0xB2, 0xA1}));
    const std::string name = "51-1.1-abc.cancel";
    EXPECT_EQ(slice(record, kNameAt, name.size() + 1),
              Bytes(name.c_str(), name.c_str() + name.size() + 1));
    const std::string text = "clientID=51\nversion=1.1\nkey=abc\ntransactionID=2712847316\n@";
    EXPECT_EQ(get_le32(record, kLenAt), text.size());
    Bytes payload = read_sent(text.size());
    EXPECT_EQ(std::string(payload.begin(), payload.end()), text);
}

// Results put on the wire byte by byte: the status, the transaction id and
// a body length above 255 are read in the same order.
TEST_F(WireByteOrderOfTheAgent, ResultRecordsTheLibraryReadsAreLittleEndian) {
    ASSERT_TRUE(start_connected(peer_, legacy_download()));
    Bytes status = result_record(MSG_IMMEDIATE_DOWNLOAD_RESULT_NODATA, 701, "abc", 0, 0xA1B2C3D4u);
    ASSERT_TRUE(peer_.send_raw(status.data(), status.size()));
    ASSERT_TRUE(ResultRecorder::wait_count(1));
    RecordedResult r = ResultRecorder::at(0);
    EXPECT_EQ(r.code, FA_CONNECTION_WAIT);
    EXPECT_EQ(r.transactionID, 0xA1B2C3D4u);
    EXPECT_EQ(r.key, "abc");

    std::string body(300, 'b');
    body[0] = 'B';
    body[299] = 'E';
    Bytes data = result_record(MSG_IMMEDIATE_DOWNLOAD_RESULT, 200, "abc", 300, 0x01020304u);
    data.insert(data.end(), body.begin(), body.end());
    ASSERT_TRUE(peer_.send_raw(data.data(), data.size()));
    ASSERT_TRUE(ResultRecorder::wait_count(2));
    r = ResultRecorder::at(1);
    EXPECT_EQ(r.code, FA_OK);
    EXPECT_EQ(r.transactionID, 0x01020304u);
    EXPECT_EQ(r.dataSize, 300u);
    EXPECT_EQ(r.data, body);
}
