/*
 * A dropbox-variant client that makes several requests in a row, as a
 * positioning client does: an immediate download, a periodic download and
 * its cancellation, then one more download.  A context ends when no
 * request is left pending (after an immediate result, after a confirmed
 * cancellation): the library releases it before it delivers that report,
 * and the next start answers 1 until the client initialises again.  The
 * dropbox variant takes no uploads (they answer 2).
 *
 *   dropbox_session KEY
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
    init.callback = on_result; /* the dropbox variant always delivers in memory */
    return zubfagent_initialize_hal_impl(&init);
}

/* Starts req, initialising first when the last context has ended (1). */
static FileAgent_ResultCode start_with_context(const FileAgent_DownloadParams* req) {
    FileAgent_ResultCode rc = zubfagent_start_download_hal_impl(req);
    if (rc != FA_NOT_AVAILABLE) return rc;
    printf("no context: initialising again\n");
    rc = initialise();
    return rc == FA_OK ? zubfagent_start_download_hal_impl(req) : rc;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s KEY\n", argv[0]);
        return 2;
    }
    const char* key = argv[1];
    FileAgent_ResultCode rc = initialise();
    if (rc != FA_OK) return refused("init", rc);
    set_zub_status(true); /* requests wait while the app is reported stopped */

    /* 1. An immediate download: it ends with its final result. */
    FileAgent_DownloadParams once = download_request(key, 1, 0);
    if ((rc = zubfagent_start_download_hal_impl(&once)) != FA_OK) return refused("download", rc);
    if (!wait_for(1, FA_OK, 30)) return 1;

    /* 2. A periodic download: accepted (105), then one delivery per
     *    interval until it is cancelled.  The immediate request was the
     *    only one pending, so its result ended the context: the start finds
     *    none (1) and the client initialises again first. */
    FileAgent_DownloadParams every = download_request(key, 2, 300);
    if ((rc = start_with_context(&every)) != FA_OK) return refused("periodic", rc);
    if (!wait_for(2, FA_PERIODIC_DOWNLOAD_REQUEST_ACCEPTED, 30) || !wait_for(2, FA_OK, 30))
        return 1;

    /* 3. Its cancellation, confirmed with 14: the last pending request, so
     *    the context is released before this report is delivered. */
    if ((rc = zubfagent_cancel_download_hal_impl(&every)) != FA_OK) return refused("cancel", rc);
    if (!wait_for(2, FA_DOWNLOAD_CANCELLED, 30)) return 1;

    /* 4. One more download, on a context initialised anew. */
    FileAgent_DownloadParams again = download_request(key, 3, 0);
    if ((rc = start_with_context(&again)) != FA_OK) return refused("download", rc);
    if (!wait_for(3, FA_OK, 30)) return 1;
    printf("dropbox session: done\n");
    return 0;
}
