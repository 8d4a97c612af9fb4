/*
 * A socket-variant client that makes several requests in a row, as a
 * positioning client does: an immediate download, a periodic download and
 * its cancellation, then an upload of a debug log.  The upload's result
 * ends the agent (it is the agent's final report); the client then
 * initialises again for one more download and ends that agent itself.
 *
 *   socket_session KEY
 *
 * Exits 0 when every step got its answer, else 1.
 */
#include <string.h>

#include "result_log.h"

static int refused(const char* what, FileAgent_ResultCode rc) {
    fprintf(stderr, "%s refused: %u %s\n", what, rc, strResultCode(rc));
    return 1;
}

static FileAgent_ResultCode initialise(void) {
    FileAgent_InitParams init;
    memset(&init, 0, sizeof init);
    init.downloadDir = NULL; /* bodies in memory */
    init.callback = on_result;
    return zubfagent_initialize_sys_impl(&init);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s KEY\n", argv[0]);
        return 2;
    }
    const char* key = argv[1];
    FileAgent_ResultCode rc = initialise();
    if (rc != FA_OK) return refused("init", rc);

    /* 1. An immediate download: the first request connects the agent. */
    FileAgent_DownloadParams once = download_request(key, 1, 0);
    if ((rc = zubfagent_start_download_sys_impl(&once)) != FA_OK) return refused("download", rc);
    if (!wait_for(1, FA_OK, 30)) return 1;

    /* 2. A periodic download: accepted (105), then one delivery per
     *    interval until it is cancelled. */
    FileAgent_DownloadParams every = download_request(key, 2, 300);
    if ((rc = zubfagent_start_download_sys_impl(&every)) != FA_OK) return refused("periodic", rc);
    if (!wait_for(2, FA_PERIODIC_DOWNLOAD_REQUEST_ACCEPTED, 30) || !wait_for(2, FA_OK, 30))
        return 1;

    /* 3. Its cancellation, confirmed with 14. */
    if ((rc = zubfagent_cancel_download_sys_impl(&every)) != FA_OK) return refused("cancel", rc);
    if (!wait_for(2, FA_DOWNLOAD_CANCELLED, 30)) return 1;

    /* 4. An upload goes out on the connection the requests opened (on an
     *    agent without a connection it is refused at once with 1).  Its
     *    buffer stays valid until the result; the result ends the agent. */
    static const char debug_log[] = "session example: debug log line\n";
    FileAgent_UploadParams up;
    memset(&up, 0, sizeof up);
    up.clientId = 51;
    up.fileId = 7;
    up.dataType = 0; /* a debug log, sent behind a meta header */
    up.sequence_no = 1;
    up.data = debug_log;
    up.dataLen = (int32_t)(sizeof debug_log - 1);
    if ((rc = zubfagent_upload_request_sys_impl(&up)) != FA_OK) return refused("upload", rc);
    if (!wait_for(ANY_TID, FA_UPLOAD_REQUEST_ACCEPTED, 30)) return 1;

    /* 5. The agent has ended: requests answer 1 until the client initialises
     *    again.  Initialise waits until the old agent is released. */
    rc = zubfagent_start_download_sys_impl(&once);
    printf("after the upload: download answers %u %s\n", rc, strResultCode(rc));
    if ((rc = initialise()) != FA_OK) return refused("second init", rc);
    FileAgent_DownloadParams again = download_request(key, 3, 0);
    if ((rc = zubfagent_start_download_sys_impl(&again)) != FA_OK) return refused("download", rc);
    if (!wait_for(3, FA_OK, 30)) return 1;

    /* 6. End the agent on purpose, without a final report. */
    if (file_agent_post_event(EVENT_FINISH, NULL) != 0) return refused("finish", FA_NOT_AVAILABLE);
    printf("socket session: done\n");
    return 0;
}
