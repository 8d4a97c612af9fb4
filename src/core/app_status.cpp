#include "core/app_status.h"

namespace zub {

namespace {

struct AppStatusRow {
    int32_t status;
    FileAgent_ResultCode socketApp;
    FileAgent_ResultCode dropboxApp;
};

// The one difference: the dropbox app denies a request with 471, which the
// socket's app never sends, so there it is a download error like any
// number not named here.
constexpr AppStatusRow kAppStatuses[] = {
    {462, FA_BAD_REQUEST, FA_BAD_REQUEST},
    {465, FA_THROTTLING_ERROR, FA_THROTTLING_ERROR},
    {469, FA_REQUEST_DENIED, FA_REQUEST_DENIED},
    {470, FA_VEMO_INIT_FAILED, FA_VEMO_INIT_FAILED},
    {471, FA_DOWNLOAD_ERROR, FA_REQUEST_DENIED},
    {699, FA_NETWORK_CONNECTION_FAILED, FA_NETWORK_CONNECTION_FAILED},
    {701, FA_CONNECTION_WAIT, FA_CONNECTION_WAIT},
    {702, FA_MAX_CONNECTION_WAIT, FA_MAX_CONNECTION_WAIT},
    {703, FA_IN_RETRY, FA_IN_RETRY},
    {705, FA_PERIODIC_DOWNLOAD_REQUEST_ACCEPTED, FA_PERIODIC_DOWNLOAD_REQUEST_ACCEPTED},
};

}  // namespace

FileAgent_ResultCode app_status_result(int32_t status, AppStatusOf app) {
    for (const AppStatusRow& row : kAppStatuses)
        if (row.status == status)
            return app == AppStatusOf::SocketApp ? row.socketApp : row.dropboxApp;
    return FA_DOWNLOAD_ERROR;
}

}  // namespace zub
