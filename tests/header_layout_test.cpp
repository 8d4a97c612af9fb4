// Pins the layouts of the public records so that nothing shifts by accident.
#include <gtest/gtest.h>

#include <cstddef>

#include "zub_file_agent.h"

// Compares compiled sizes and field offsets with fixed numbers, for the records clients fill in,
// those sent as bytes and the agent's own contexts, and then a few code values. Offsets show a
// field that moved, and sizeof shows growth behind the last one, so a deliberate change to a
// record needs both updated. The numbers assume 8-byte pointers. On a mismatch the macro prints
// the field's name, and a record added to the header needs its own lines here.
#define EXPECT_FIELD(type, field, offset) EXPECT_EQ(offsetof(type, field), size_t{offset}) << #field

TEST(HeaderLayout, ClientRecords) {
    EXPECT_EQ(sizeof(FileAgent_InitParams), 24u);
    EXPECT_FIELD(FileAgent_InitParams, downloadDir, 8);
    EXPECT_FIELD(FileAgent_InitParams, callback, 16);

    EXPECT_EQ(sizeof(FileAgent_DownloadParams), 72u);
    EXPECT_FIELD(FileAgent_DownloadParams, requestType, 4);
    EXPECT_FIELD(FileAgent_DownloadParams, jobMaxWaitTime, 8);
    EXPECT_FIELD(FileAgent_DownloadParams, connectionType, 12);
    EXPECT_FIELD(FileAgent_DownloadParams, connectionWaitTime, 16);
    EXPECT_FIELD(FileAgent_DownloadParams, periodicInterval, 20);
    EXPECT_FIELD(FileAgent_DownloadParams, clientVersion, 24);
    EXPECT_FIELD(FileAgent_DownloadParams, key, 32);
    EXPECT_FIELD(FileAgent_DownloadParams, context, 40);
    EXPECT_FIELD(FileAgent_DownloadParams, transactionID, 48);
    EXPECT_FIELD(FileAgent_DownloadParams, throttleCategory, 56);
    EXPECT_FIELD(FileAgent_DownloadParams, throttleLimit, 64);
    EXPECT_FIELD(FileAgent_DownloadParams, throttleInterval, 68);
    // The scan tests use a download request of type -1 as a cancellation, so the two records have
    // to stay the same size.
    EXPECT_EQ(sizeof(FileAgent_CancelParams), sizeof(FileAgent_DownloadParams));

    EXPECT_EQ(sizeof(FileAgent_UploadParams), 48u);
    EXPECT_FIELD(FileAgent_UploadParams, fileId, 4);
    EXPECT_FIELD(FileAgent_UploadParams, dataType, 8);
    EXPECT_FIELD(FileAgent_UploadParams, metaCode, 12);
    EXPECT_FIELD(FileAgent_UploadParams, sequence_no, 16);
    EXPECT_FIELD(FileAgent_UploadParams, metaAttr1, 20);
    // The attributes are single bytes at 20 and 21, and data starts at 24, the next multiple of
    // eight.
    EXPECT_FIELD(FileAgent_UploadParams, metaAttr2, 21);
    EXPECT_FIELD(FileAgent_UploadParams, metaType, 22);
    EXPECT_FIELD(FileAgent_UploadParams, data, 24);
    EXPECT_FIELD(FileAgent_UploadParams, dataLen, 32);
    EXPECT_FIELD(FileAgent_UploadParams, filePath, 40);

    EXPECT_EQ(sizeof(FileAgent_Result), 312u);
    // 260 bytes lie between filePath and fileSize. A longer path field would move everything
    // behind it.
    EXPECT_FIELD(FileAgent_Result, filePath, 4);
    EXPECT_FIELD(FileAgent_Result, fileSize, 264);
    EXPECT_FIELD(FileAgent_Result, data, 272);
    EXPECT_FIELD(FileAgent_Result, dataSize, 280);
    EXPECT_FIELD(FileAgent_Result, key, 288);
    EXPECT_FIELD(FileAgent_Result, transactionID, 296);
    EXPECT_FIELD(FileAgent_Result, httpRes, 304);
}

TEST(HeaderLayout, WireRecords) {
    EXPECT_EQ(sizeof(FileAgent_ControlMsg), 532u);
    EXPECT_FIELD(FileAgent_ControlMsg, clientId, 4);
    EXPECT_FIELD(FileAgent_ControlMsg, status, 8);
    // fname spans 12 to 268, which is 256 bytes, and httpRes spans 276 to 524, which is 248. With
    // the last four bytes at 528 the record ends at 532.
    EXPECT_FIELD(FileAgent_ControlMsg, fname, 12);
    EXPECT_FIELD(FileAgent_ControlMsg, unused, 268);
    EXPECT_FIELD(FileAgent_ControlMsg, httpRes, 276);
    EXPECT_FIELD(FileAgent_ControlMsg, len, 524);
    EXPECT_FIELD(FileAgent_ControlMsg, transactionID, 528);

    EXPECT_EQ(sizeof(FileAgent_MetaHeader), 61u);
    EXPECT_FIELD(FileAgent_MetaHeader, headerLen, 4);
    EXPECT_FIELD(FileAgent_MetaHeader, clientId, 8);
    EXPECT_FIELD(FileAgent_MetaHeader, metaType, 12);
    EXPECT_FIELD(FileAgent_MetaHeader, metaCode, 13);
    // An 8-byte value at offset 17 is possible only in a packed record; natural alignment would
    // put it at 24. Without the packing, every later offset and the size of 61 would change.
    EXPECT_FIELD(FileAgent_MetaHeader, wallTimeMs, 17);
    EXPECT_FIELD(FileAgent_MetaHeader, dataLen, 25);
    // The attributes stand in the reverse order of FileAgent_UploadParams, where metaAttr1 comes
    // first, so copying them as a pair would swap them.
    EXPECT_FIELD(FileAgent_MetaHeader, metaAttr2, 29);
    EXPECT_FIELD(FileAgent_MetaHeader, metaAttr1, 30);
    EXPECT_FIELD(FileAgent_MetaHeader, bootTimeMs, 31);
    EXPECT_FIELD(FileAgent_MetaHeader, tzMinutes, 39);
    EXPECT_FIELD(FileAgent_MetaHeader, zero1, 41);
    EXPECT_FIELD(FileAgent_MetaHeader, seqno, 49);
    EXPECT_FIELD(FileAgent_MetaHeader, zero2, 53);
}

TEST(HeaderLayout, AgentRecords) {
    EXPECT_FIELD(AgentContext, workerThread, 0);
    EXPECT_FIELD(AgentContext, recvThread, 8);
    EXPECT_FIELD(AgentContext, state, 16);
    EXPECT_FIELD(AgentContext, sockFd, 20);
    EXPECT_FIELD(AgentContext, queue, 24);
    EXPECT_FIELD(AgentContext, downloadDir, 32);
    EXPECT_FIELD(AgentContext, callback, 40);
    EXPECT_FIELD(AgentContext, requestPtr, 48);
    EXPECT_FIELD(AgentContext, resultPtr, 56);
    EXPECT_EQ(sizeof(AgentContext), 64u);

    // No total size is pinned here: the offsets end with the start of requestMutex at 56.
    EXPECT_FIELD(HalAgentCtx, active, 0);
    EXPECT_FIELD(HalAgentCtx, lastStatus, 4);
    EXPECT_FIELD(HalAgentCtx, monitorThread, 8);
    EXPECT_FIELD(HalAgentCtx, downloadDir, 16);
    EXPECT_FIELD(HalAgentCtx, callback, 24);
    EXPECT_FIELD(HalAgentCtx, resultPtr, 32);
    EXPECT_FIELD(HalAgentCtx, iRequestPtr, 40);
    EXPECT_FIELD(HalAgentCtx, pRequestPtr, 48);
    EXPECT_FIELD(HalAgentCtx, requestMutex, 56);

    // The 16 bytes from 8 to 24 hold the four 32-bit words of an MD5 state, and the 64 from 24 to
    // 88 one input block.
    EXPECT_EQ(sizeof(MD5State), 88u);
    EXPECT_FIELD(MD5State, a, 8);
    EXPECT_FIELD(MD5State, buffer, 24);
}

TEST(HeaderLayout, CodesAndTypes) {
    // Four bytes are what places filePath at 4 in FileAgent_Result.
    EXPECT_EQ(sizeof(FileAgent_ResultCode), 4u);
    // An enumerator without a value of its own counts on from the one before, so inserting a new
    // one in the middle can shift those behind it.
    EXPECT_EQ(FA_PERIODIC_DOWNLOAD_REQUEST_ACCEPTED, 105u);
    EXPECT_EQ(MSG_UPLOAD_RESULT, 18u);
    EXPECT_EQ(EVENT_FINISH, 8u);
    EXPECT_EQ(STATE_CANCEL_DONE, 401);
}
