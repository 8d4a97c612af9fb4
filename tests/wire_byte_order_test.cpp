// Byte order on the wire, whatever the host: the control message goes out
// as the record lies in memory and must read little-endian; the meta header
// is big-endian field by field.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "zub_file_agent.h"

namespace {

using Bytes = std::vector<uint8_t>;

template <typename Record>
Bytes bytes_of(const Record& record) {
    Bytes out(sizeof record);
    memcpy(out.data(), &record, sizeof record);
    return out;
}

Bytes slice(const Bytes& bytes, size_t offset, size_t len) {
    return Bytes(bytes.begin() + offset, bytes.begin() + offset + len);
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
