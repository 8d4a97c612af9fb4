/*
 * Keeps a ring of prefix and id pairs in gDropboxState; adding and looking up share one linear
 * search, each under gEndedMutex.
 */
#include "dropbox/ended_requests.h"

#include <pthread.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "core/agent_lock.h"
#include "core/request_text.h"
#include "dropbox/dropbox_state.h"

namespace zub::dropbox {

namespace {

// gEndedMutex held.
bool ended(const char* prefix, uint32_t transactionID) {
    // An empty prefix marks an unused slot, which is why both callers turn empty prefixes away
    // first.
    for (const EndedRequest& entry : gDropboxState.gEnded)
        if (entry.prefix[0] != '\0' && entry.transactionID == transactionID &&
            strcmp(entry.prefix, prefix) == 0)
            return true;
    return false;
}

}  // namespace

void remember_ended_request(const char* prefix, uint32_t transactionID) {
    if (prefix[0] == '\0') return;
    MutexLock lock(&gDropboxState.gEndedMutex);
    // A repeated pair keeps its old place and age, so repeats push no other entry out.
    if (ended(prefix, transactionID)) return;
    EndedRequest& entry = gDropboxState.gEnded[gDropboxState.gNextEnded];
    // After slot kEndedRequests - 1 the index returns to 0, where the next new pair overwrites the
    // oldest.
    gDropboxState.gNextEnded = (gDropboxState.gNextEnded + 1) % kEndedRequests;
    snprintf(entry.prefix, sizeof entry.prefix, "%s", prefix);
    entry.transactionID = transactionID;
}

bool answers_ended_request(const char* prefix, uint32_t transactionID, uint32_t pendingID) {
    // Decided before the lock and the search: with pendingID 7, a status of id 7 gives false even
    // if 7 is in the table.
    if (transactionID == pendingID || prefix[0] == '\0') return false;
    MutexLock lock(&gDropboxState.gEndedMutex);
    return ended(prefix, transactionID);
}

}  // namespace zub::dropbox
