// A memory upload of client 51 as the fault tests send it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zub_file_agent.h"

// dataType 0 sends the buffer behind the meta header, any other alone.
inline FileAgent_UploadParams memory_upload(const void* data, size_t size, int32_t dataType) {
    FileAgent_UploadParams up = {};
    up.clientId = 51;
    up.fileId = 4;
    up.dataType = dataType;
    up.data = data;
    up.dataLen = static_cast<int32_t>(size);
    return up;
}
