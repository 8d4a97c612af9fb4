// The dropbox agent's context: its request slots, the copies of requests
// kept in them, and the app's running state.
#pragma once

#include <cstdint>

#include "core/agent_lock.h"
#include "core/request_text.h"
#include "zub_file_agent.h"

namespace zub::dropbox {

enum class RequestSlot {
    Immediate,  // iRequestPtr
    Periodic,   // pRequestPtr: a periodic request or the last cancellation
};

// Heap copy of a request with its own copies of clientVersion, key,
// throttleCategory and, when with_context, context.  Null when any
// allocation failed (nothing is left allocated then).
FileAgent_DownloadParams* copy_download_request(const FileAgent_DownloadParams& src,
                                                bool with_context);

// Frees a request copy and every string it holds; null is ignored.
void free_download_request(FileAgent_DownloadParams* req);

// The slot functions below expect gAgentCtxMutex to be held.
FileAgent_DownloadParams* request_in_slot(const HalAgentCtx* ctx, RequestSlot slot);

// Puts req into the slot, freeing the record it replaces.
void store_request(HalAgentCtx* ctx, RequestSlot slot, FileAgent_DownloadParams* req);

// Puts req into the slot and hands back the record it replaces.
FileAgent_DownloadParams* exchange_request(HalAgentCtx* ctx, RequestSlot slot,
                                           FileAgent_DownloadParams* req);

// Frees the slot's record, if any, and empties the slot.
void discard_request(HalAgentCtx* ctx, RequestSlot slot);

// Every record stored into a slot gets a serial of its own, so that a
// thread holding a copy can tell whether the record it copied is still the
// one in the slot (an address may be reused after a free).  0: slot empty.
uint64_t request_slot_serial(RequestSlot slot);

bool any_request_pending(const HalAgentCtx* ctx);

// The monitor's report of the request in slot with serial, made with the
// context: false when that request has meanwhile been ended by another
// thread (and reported there), which leaves the report to be skipped.  For
// a report that ends it (ends true) the request is marked as being reported
// until end_report_of_request, and a change of the app's state that drops
// it meanwhile leaves its report to the monitor.  Take gAgentCtxMutex.
bool begin_report_of_request(RequestSlot slot, uint64_t serial, bool ends);
void end_report_of_request();

// Whether the immediate request in the slot is the one the monitor is
// making the final report of.  gAgentCtxMutex held.
bool immediate_being_reported();

// What the monitor knows of its current request for one cycle, copied
// under gAgentCtxMutex so that it never reads a record another thread may
// free or replace meanwhile.
struct RequestSnapshot {
    RequestSlot slot;
    uint64_t serial;
    int32_t clientId;
    int32_t requestType;
    uint32_t transactionID;
    bool hasVersion;  // clientVersion was set (and fitted)
    bool hasKey;      // key was set (and fitted)
    char clientVersion[kNameSize];
    char key[kRequestTextSize];
};

// Copies the current request, the immediate one first; false when neither
// slot holds one.  Takes gAgentCtxMutex.
bool snapshot_current_request(const HalAgentCtx* ctx, RequestSnapshot* out);

// Both pending requests, copied in one hold of gAgentCtxMutex: the current
// one (the immediate first) and, when both slots are filled, the other.
struct PendingRequests {
    RequestSnapshot current;
    bool hasOther;
    RequestSnapshot other;
};

// False when neither slot holds a request.  Takes gAgentCtxMutex.
bool snapshot_pending_requests(const HalAgentCtx* ctx, PendingRequests* out);

// True while both slots still hold the records of the snapshot (the other
// slot empty when other is null).  Takes gAgentCtxMutex.
bool slots_unchanged(const RequestSnapshot& current, const RequestSnapshot* other);

// "<clientId>-<clientVersion>-<key name>": the start of every status file
// name that answers the request ("" when it lacks version or key).
void answer_prefix(const RequestSnapshot& req, char (&out)[kNameSize]);

// The same for a request record; gAgentCtxMutex held when it is a slot's.
void request_answer_prefix(const FileAgent_DownloadParams& req, char (&out)[kNameSize]);

// The callback of the last initialised context, kept for a held-back request
// that ends after its context was released.  gAgentCtxMutex held.
FileAgent_ResultCallback last_hal_callback();

// The dropbox entry points answer at once (FA_NOT_AVAILABLE, or nothing)
// on a thread that delivers the socket variant's final report.  On one that
// delivers the dropbox agent's own final report they work as anywhere: its
// context is released by then.
inline bool on_socket_final_report_thread() {
    return final_report_on_thread() == FinalReportOf::SocketAgent;
}

// Sets gZubWaitPreviousJobFin under gZubPreviousFinalizeMutex.
void set_wait_previous_job_fin(uint32_t value);

// Gives a monitor that is releasing the previous context 10 ms to do so.
void wait_if_previous_job_finishing();

}  // namespace zub::dropbox
