/*
 * A small client of the file agent: one immediate download through either
 * variant, its result awaited on a condition variable, the agent ended on
 * purpose before the process leaves.
 *
 *   download_client socket|dropbox KEY
 *
 * Exits 0 when the download completed, else 1.
 */
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "zub_file_agent.h"

/* What the callback hands over to main(); the callback runs on a library
 * thread. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static int results;                  /* final results seen */
static FileAgent_ResultCode outcome; /* code of the first one */

static void* on_result(void* arg) {
    const FileAgent_Result* r = arg;
    /* The record and its buffers are valid only until we return: copy what
     * you keep.  data/dataSize hold a body delivered in memory, filePath and
     * fileSize a body written into downloadDir. */
    printf("result %u %s key=%s tid=%u bytes=%llu\n", r->resultCode, strResultCode(r->resultCode),
           r->key ? r->key : "", r->transactionID,
           (unsigned long long)(r->data ? r->dataSize : r->fileSize));
    fflush(stdout);
    if (r->resultCode >= FA_CONNECTION_WAIT) return NULL; /* progress: more follows */
    pthread_mutex_lock(&lock);
    if (results++ == 0) outcome = r->resultCode;
    pthread_cond_signal(&changed);
    pthread_mutex_unlock(&lock);
    return NULL;
}

/* Waits until `count` final results came, for at most `seconds`. */
static int wait_results(int count, int seconds) {
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += seconds;
    pthread_mutex_lock(&lock);
    int rc = 0;
    while (results < count && rc == 0) rc = pthread_cond_timedwait(&changed, &lock, &until);
    int reached = results >= count;
    pthread_mutex_unlock(&lock);
    return reached;
}

int main(int argc, char** argv) {
    if (argc != 3 || (strcmp(argv[1], "socket") != 0 && strcmp(argv[1], "dropbox") != 0)) {
        fprintf(stderr, "usage: %s socket|dropbox KEY\n", argv[0]);
        return 2;
    }
    int socket_variant = strcmp(argv[1], "socket") == 0;

    FileAgent_InitParams init;
    memset(&init, 0, sizeof init);
    init.downloadDir = NULL; /* bodies in memory; a directory has them written there */
    init.callback = on_result;
    FileAgent_ResultCode rc = socket_variant ? zubfagent_initialize_sys_impl(&init)
                                             : zubfagent_initialize_hal_impl(&init);
    if (rc != FA_OK) {
        fprintf(stderr, "init refused: %u %s\n", rc, strResultCode(rc));
        return 1;
    }
    if (!socket_variant) set_zub_status(true); /* the dropbox variant waits for a running app */

    FileAgent_DownloadParams req;
    memset(&req, 0, sizeof req);
    req.clientId = 51;
    req.requestType = 0; /* immediate */
    req.clientVersion = "2.1";
    req.key = argv[2];
    req.context = "download_client";
    req.transactionID = 42;
    req.throttleCategory = "ORVA";
    req.throttleLimit = 10;
    req.throttleInterval = 60; /* minutes */
    rc = socket_variant ? zubfagent_start_download_sys_impl(&req)
                        : zubfagent_start_download_hal_impl(&req);
    if (rc != FA_OK) {
        fprintf(stderr, "download refused: %u %s\n", rc, strResultCode(rc));
        return 1;
    }
    if (!wait_results(1, 30)) {
        fprintf(stderr, "no result within 30 s\n");
        return 1;
    }

    /* The socket agent stays connected for the next request.  End it on
     * purpose: EVENT_ABORT has the worker report its stored result once
     * more and tear the agent down.  The dropbox variant releases its
     * context by itself once no request is pending. */
    if (socket_variant && file_agent_post_event(EVENT_ABORT, NULL) == 0) wait_results(2, 30);
    return outcome == FA_OK ? 0 : 1;
}
