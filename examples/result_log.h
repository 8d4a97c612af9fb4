/*
 * What the session examples share: a callback that copies each result into
 * a small log and wakes the waiting thread, and a wait for a result of a
 * given transaction id.  The callback runs on a library thread and holds
 * no library lock, so it may take the client's own mutex.
 */
#ifndef ZUB_EXAMPLE_RESULT_LOG_H
#define ZUB_EXAMPLE_RESULT_LOG_H

#include <pthread.h>
#include <stdio.h>
#include <time.h>

#include "zub_file_agent.h"

#define RESULT_LOG_SIZE 64

struct logged_result {
    FileAgent_ResultCode code;
    uint32_t tid;
    unsigned long long bytes;
};

static pthread_mutex_t log_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t log_changed = PTHREAD_COND_INITIALIZER;
static struct logged_result result_log[RESULT_LOG_SIZE];
static int logged; /* results in result_log */
static int taken;  /* results a wait has passed over or returned */

static void* on_result(void* arg) {
    const FileAgent_Result* r = arg;
    /* The record and its buffers are valid only until we return: copy. */
    printf("result %u %s tid=%u bytes=%llu\n", r->resultCode, strResultCode(r->resultCode),
           r->transactionID, (unsigned long long)(r->data ? r->dataSize : r->fileSize));
    fflush(stdout);
    pthread_mutex_lock(&log_lock);
    if (logged < RESULT_LOG_SIZE) {
        struct logged_result* slot = &result_log[logged++];
        slot->code = r->resultCode;
        slot->tid = r->transactionID;
        slot->bytes = r->data ? r->dataSize : r->fileSize;
    }
    pthread_cond_broadcast(&log_changed);
    pthread_mutex_unlock(&log_lock);
    return NULL;
}

#define ANY_TID UINT32_MAX

/* The next result of transaction id tid (ANY_TID: any) whose code is
 * `code`, waited for at most `seconds`; results before it are passed over.
 * 1 when it came. */
static int wait_for(uint32_t tid, FileAgent_ResultCode code, int seconds) {
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += seconds;
    int found = 0;
    pthread_mutex_lock(&log_lock);
    while (!found) {
        while (taken < logged && !found) {
            const struct logged_result* r = &result_log[taken++];
            found = (tid == ANY_TID || r->tid == tid) && r->code == code;
        }
        if (!found && pthread_cond_timedwait(&log_changed, &log_lock, &until) != 0) break;
    }
    pthread_mutex_unlock(&log_lock);
    if (!found) fprintf(stderr, "no result %u for tid %u within %d s\n", code, tid, seconds);
    return found;
}

/* A download request of client 51 with throttle settings; the strings are
 * the caller's and are copied by the library when the request is made. */
static FileAgent_DownloadParams download_request(const char* key, uint32_t tid,
                                                 int32_t periodic_seconds) {
    FileAgent_DownloadParams req = {0};
    req.clientId = 51;
    req.requestType = periodic_seconds > 0 ? 1 : 0;
    req.periodicInterval = periodic_seconds;
    req.clientVersion = "2.1";
    req.key = key;
    req.context = "session example";
    req.transactionID = tid;
    req.throttleCategory = "ORVA";
    req.throttleLimit = 0;     /* no limit */
    req.throttleInterval = 60; /* minutes */
    return req;
}

#endif /* ZUB_EXAMPLE_RESULT_LOG_H */
