// Valid request records of client 51 that tests start from.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zub_file_agent.h"

// Immediate, version "1.1", jobMaxWaitTime 7200, connectionType 1,
// connectionWaitTime 3600, context "xyz".
FileAgent_DownloadParams legacy_download(const char* key = "abc", uint32_t transactionID = 7);
// The same with version "2.1" and throttle ORVA, limit 10, interval 60.
FileAgent_DownloadParams extended_download(const char* key = "abc", uint32_t transactionID = 7);
// The same request made periodic, every interval seconds.
FileAgent_DownloadParams periodic(FileAgent_DownloadParams req, int32_t interval = 3600);
// An upload of file 4 from the size bytes at data: dataType 0 sends them
// behind the meta header, any other alone.
FileAgent_UploadParams memory_upload(const void* data, size_t size, int32_t dataType = 1);
