// The steps the worker runs for each request, on the context it was handed.
// The exported client_* operations of the same names call them on
// GetAgentContext(); each answers FA_INTERNAL_ERROR for a null context or a
// missing request copy.
#pragma once

#include "zub_file_agent.h"

namespace zub::socket {

// Sends ctx->requestPtr (a download or cancellation copy) and releases it.
FileAgent_ResultCode send_download_request(AgentContext* ctx);
FileAgent_ResultCode send_download_cancellation(AgentContext* ctx);
// Sends ctx->requestPtr (an upload copy), a file or a memory buffer.
FileAgent_ResultCode send_upload_request(AgentContext* ctx);
FileAgent_ResultCode send_upload_file_request(AgentContext* ctx);
FileAgent_ResultCode send_upload_mem_request(AgentContext* ctx);
// Logs what the receive thread left behind when it ended; always FA_OK.
FileAgent_ResultCode check_active_status(AgentContext* ctx);

}  // namespace zub::socket
