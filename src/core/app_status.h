// The app's status numbers as both variants report them to the client.
#pragma once

#include <cstdint>

#include "zub_file_agent.h"

namespace zub {

// Whose app's status a number is: the two apps differ in one number.
enum class AppStatusOf { SocketApp, DropboxApp };

// The result code for an app status other than 200 and 700 (700, a
// download under way, is reported by neither variant: callers hold it
// back before they ask).  A number the table does not name is
// FA_DOWNLOAD_ERROR.
FileAgent_ResultCode app_status_result(int32_t status, AppStatusOf app);

}  // namespace zub
