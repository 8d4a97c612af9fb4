#include "dropbox/ended_requests.h"

#include <pthread.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "core/agent_lock.h"
#include "core/request_text.h"

namespace zub::dropbox {

namespace {

// A late answer comes within seconds of the end of its request, and
// requests of one client end one after another.
constexpr size_t kEntries = 32;

struct Ended {
    char prefix[kNameSize];
    uint32_t transactionID;
};

// Written by the monitor and the request side, read by the monitor's
// scan; the table outlives contexts and monitors.
pthread_mutex_t gEndedMutex = PTHREAD_MUTEX_INITIALIZER;
Ended gEnded[kEntries] = {};
size_t gNextEnded = 0;

// gEndedMutex held.
bool ended(const char* prefix, uint32_t transactionID) {
    for (const Ended& entry : gEnded)
        if (entry.prefix[0] != '\0' && entry.transactionID == transactionID &&
            strcmp(entry.prefix, prefix) == 0)
            return true;
    return false;
}

}  // namespace

void remember_ended_request(const char* prefix, uint32_t transactionID) {
    if (prefix[0] == '\0') return;
    MutexLock lock(&gEndedMutex);
    if (ended(prefix, transactionID)) return;
    Ended& entry = gEnded[gNextEnded];
    gNextEnded = (gNextEnded + 1) % kEntries;
    snprintf(entry.prefix, sizeof entry.prefix, "%s", prefix);
    entry.transactionID = transactionID;
}

bool answers_ended_request(const char* prefix, uint32_t transactionID, uint32_t pendingID) {
    if (transactionID == pendingID || prefix[0] == '\0') return false;
    MutexLock lock(&gEndedMutex);
    return ended(prefix, transactionID);
}

}  // namespace zub::dropbox
