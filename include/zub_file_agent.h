/*
 * libzub_file_agent_sys: hands downloads, cancellations and uploads of a
 * positioning client to the ZUB connectivity app and reports each outcome
 * through a callback.
 *
 * Two interchangeable variants live in the library:
 *   - the socket variant (operations ending in _sys_impl) talks to the app
 *     over the stream socket "/dev/socket/zub_app/vemo_file_s";
 *   - the dropbox variant (operations ending in _hal_impl) drops request
 *     files into "/data/misc/zub/down/<clientId>" and watches that directory
 *     for the app's status and result files.
 * A process initialises one variant and uses only that variant's requests,
 * and one client id is served by one process.
 *
 * The header has two audiences.  The first part, "client API", is what a
 * client calls: each function has its contract in front of it.  The second
 * part, "exported for compatibility: do not call", holds the thread
 * entries, senders, queue, records and globals that the library exports
 * for binary compatibility; a client never calls or touches them.
 * README.md, "Lifecycle contract", draws both variants' calls, threads and
 * reports over time.
 *
 * General rules:
 *   - Every operation returns at once with a FileAgent_ResultCode (0:
 *     accepted); the outcome of accepted work arrives later through the
 *     callback, on a library thread.  No operation waits for the app.
 *   - Records are plain C structures with fixed field order and widths; the
 *     library never raises and never ends the process.
 *   - A missing app (no /system/system_ext/app/ZUB/ZUB.apk) answers
 *     FA_ZUB_APP_NOT_EXIST (19) at once.
 *   - After fork() the child must not use the agent it inherited.  Library
 *     threads are never joined by the client: do not dlclose() the library
 *     while an agent exists or a request is pending.
 */
#ifndef ZUB_FILE_AGENT_H
#define ZUB_FILE_AGENT_H

#include <pthread.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

/* The library's version; the pkg-config file and the CMake package say the
 * same (the build checks that they agree). */
#define ZUB_FILE_AGENT_VERSION_MAJOR 1
#define ZUB_FILE_AGENT_VERSION_MINOR 1
#define ZUB_FILE_AGENT_VERSION_PATCH 0
#define ZUB_FILE_AGENT_VERSION_STRING "1.1.0"

#if defined(__GNUC__)
#define ZUB_FA_API __attribute__((visibility("default")))
#else
#define ZUB_FA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ========================================================================
 * Client API
 * ======================================================================== */

/* Result codes: the immediate answer of every operation and the resultCode
 * of every result.  strResultCode() gives the text of each. */
typedef uint32_t FileAgent_ResultCode;
enum {
    FA_OK = 0,
    FA_NOT_AVAILABLE = 1,
    FA_BAD_REQUEST = 2,
    FA_TRANSPORT_ERROR = 3,
    FA_DOWNLOAD_ERROR = 4,
    FA_FILE_WRITE_ERROR = 5,
    FA_UPLOAD_ERROR = 6,
    FA_DOWNLOAD_DISABLED = 7,
    FA_MEMORY_LACK = 8,
    FA_DOWNLOAD_IN_RETRY = 9,
    FA_THROTTLING_ERROR = 10,
    FA_DATA_TOO_LARGE = 11,
    FA_CREATE_THREAD_ERROR = 12,
    FA_INTERNAL_ERROR = 13,
    FA_DOWNLOAD_CANCELLED = 14,
    FA_REQUEST_DENIED = 15,
    FA_UPLOAD_REQUEST_ACCEPTED = 16,
    FA_UPLOAD_OPERATION_DISABLED = 17,
    FA_VEMO_INIT_FAILED = 18,
    FA_ZUB_APP_NOT_EXIST = 19,
    FA_NETWORK_CONNECTION_FAILED = 20,
    FA_CONNECTION_WAIT = 101,
    FA_MAX_CONNECTION_WAIT = 102,
    FA_IN_RETRY = 103,
    FA_PERIODIC_DOWNLOAD_REQUEST_ACCEPTED = 105
};

/* Events a client posts with file_agent_post_event() (EVENT_ABORT and
 * EVENT_FINISH); the others are the socket worker's own. */
typedef uint32_t FileAgent_HandleEvent;
enum {
    EVENT_CONNECT = 1,
    EVENT_PERIODIC_DOWNLOAD = 2,
    EVENT_IMMEDIATE_DOWNLOAD = 3,
    EVENT_CANCEL_DOWNLOAD = 4,
    EVENT_UPLOAD = 5,
    EVENT_RECV_COMPLETE = 6,
    EVENT_ABORT = 7,
    EVENT_FINISH = 8
};

/* The callback gets a FileAgent_Result*; its return value is ignored.  The
 * record and everything it points to are valid only until it returns: copy
 * what you keep.  It runs on a library thread (see each variant's
 * initialise), never on the caller's. */
typedef void* (*FileAgent_ResultCallback)(void* result);

typedef struct FileAgent_InitParams {
    uint8_t reserved[8];               /* never read by the library */
    const char* downloadDir;           /* socket variant: where bodies are written;
                                          null: bodies come in memory.  Stored, not
                                          copied: keep it valid while the agent lives */
    FileAgent_ResultCallback callback; /* must be non-null */
} FileAgent_InitParams;

/* What a start accepts, in both variants unless one is named.  Every value
 * outside these ranges answers FA_BAD_REQUEST (2) at once, and the library
 * logs the field at debug level.  SHORTEST is 300 seconds on a "userdebug"
 * build (ro.build.type) and 3600 on every other; LONGEST is 31536000 (one
 * year).  Checked before the fields: the app's presence (19), the three
 * string pointers (2), an initialised agent (1).  Client 200 must also give
 * non-empty clientVersion, key and context.  A control character in
 * clientVersion, key, context or throttleCategory answers 2.  The dropbox
 * variant answers FA_REQUEST_DENIED (15) while an immediate request is
 * pending, and to an immediate start while the periodic request of the same
 * name still has its request file in the dropbox, not yet taken by the app
 * (a start held back until the app runs learns it through the callback);
 * and 2 when the request file name, an answer's file name or the
 * downloaded file's path would pass 255 bytes, for a '/' in the version or
 * in a "1.1" key, and for a '-' in a "1.1" key. */
typedef struct FileAgent_DownloadParams {
    int32_t clientId;             /* 51 or 200 */
    int32_t requestType;          /* 0 immediate, > 0 periodic; negative: 2 */
    int32_t jobMaxWaitTime;       /* seconds: 0, or SHORTEST to LONGEST and
                                     above connectionWaitTime */
    uint32_t connectionType;      /* 0, 1 or 2 */
    int32_t connectionWaitTime;   /* seconds: 0, or SHORTEST to LONGEST */
    int32_t periodicInterval;     /* seconds: SHORTEST to LONGEST for a periodic
                                     download, 0 for an immediate one */
    const char* clientVersion;    /* non-null, beginning "1.1" (legacy, no throttle
                                     fields), "2.1", "2.2", "13.0"; the dropbox
                                     variant also "14.0" */
    const char* key;              /* non-null download key; copied */
    const char* context;          /* non-null opaque text for the app; copied */
    uint32_t transactionID;       /* any; echoed back in the result */
    const char* throttleCategory; /* not 1.1: ORVA, PIV, UMB or TIVAR_EPH */
    uint32_t throttleLimit;       /* not 1.1: 0 to 200 (0: no limit) */
    uint32_t throttleInterval;    /* not 1.1: minutes, 5 to 43200 */
} FileAgent_DownloadParams;

/* A cancellation has the same fields as a download request.  clientVersion
 * and key must be non-null and free of control characters (2); no field is
 * range-checked.  The socket
 * variant reads clientId, clientVersion, key and transactionID; the dropbox
 * variant also writes the wait, type, interval and throttle fields into its
 * cancel file.  Neither reads requestType or context. */
typedef FileAgent_DownloadParams FileAgent_CancelParams;

/* Socket variant only: the dropbox variant answers every upload with 2.
 * clientId below 0, or both data and filePath null, answer 2 at once; a file
 * that cannot be opened or read, or a dataLen out of range, is reported as
 * result 2 and ends the agent.  An upload goes out on the connection that an
 * earlier start or cancel of the same agent opened. */
typedef struct FileAgent_UploadParams {
    int32_t clientId; /* >= 0 */
    int32_t fileId;   /* memory uploads are named "<fileId>.<wall ms>" */
    int32_t dataType; /* memory uploads: 0 debug log (meta header sent) */
    int32_t metaCode;
    int32_t sequence_no;
    uint8_t metaAttr1;
    uint8_t metaAttr2;
    uint8_t metaType;
    const void* data;     /* memory upload: kept, not copied, until the result */
    int32_t dataLen;      /* >= 0; a debug log (dataType 0) at most INT32_MAX - 61 */
    const char* filePath; /* file upload when non-null (copied) */
} FileAgent_UploadParams;

typedef struct FileAgent_Result {
    FileAgent_ResultCode resultCode;
    char filePath[256];     /* socket variant, file mode: path written */
    uint64_t fileSize;      /* bytes at filePath */
    void* data;             /* body delivered in memory, else null */
    uint64_t dataSize;      /* bytes at data */
    char* key;              /* socket variant: the key's MD5 hex digest (the
                               clear key for version "1.1"); dropbox variant:
                               the clear key */
    uint32_t transactionID; /* of the request this result answers */
    char* httpRes;          /* app's response text, or null */
} FileAgent_Result;

/* ------------------------------------------------------------------------
 * Socket variant.
 * ------------------------------------------------------------------------ */

/* Creates the socket agent and its worker thread; nothing connects yet (the
 * first start or cancel connects).  Answers 0 with an agent ready, also when
 * one is initialised already (the first downloadDir and callback stay);
 * 2 for a null params or callback; 19 when the app is missing; 8 or 12 when
 * memory or the worker cannot be had, and then no agent is left behind.
 * While an agent is ending it waits until that agent is released and its
 * final report delivered, then creates the new agent and answers 0; it
 * answers 1 when that takes more than 5 seconds, and at once when called
 * on the ending agent's own receive thread.
 *
 * Callbacks come on the agent's receive thread with no library lock held;
 * the final report (see file_agent_post_event) comes on the worker thread,
 * also with no library lock held, after the agent is unpublished: from it
 * every operation may be called, initialise included (it creates the next
 * agent).  params->downloadDir is stored, not copied: keep it valid while
 * the agent lives. */
ZUB_FA_API FileAgent_ResultCode zubfagent_initialize_sys_impl(const FileAgent_InitParams* params);

/* Queues an immediate (requestType 0) or periodic (> 0) download; the
 * record is checked and copied on the caller's thread (see
 * FileAgent_DownloadParams for every refusal), so it may be freed when the
 * call returns.  Answers 0 when queued, 1 without a live agent, 8 when the
 * queue is full.  Results: progress (101 to 105) and one final result per
 * immediate download; a periodic download reports each delivery until it
 * is cancelled.  Download results do not end the agent. */
ZUB_FA_API FileAgent_ResultCode
zubfagent_start_download_sys_impl(const FileAgent_DownloadParams* params);

/* Queues a cancellation of the download of key; answers as a start does.
 * The app confirms it with 14 (FA_DOWNLOAD_CANCELLED). */
ZUB_FA_API FileAgent_ResultCode
zubfagent_cancel_download_sys_impl(const FileAgent_CancelParams* params);

/* Queues an upload (see FileAgent_UploadParams) on the connection an
 * earlier start or cancel opened: without one it answers 1 at once.  A
 * memory upload's data is read when it is sent, so it stays valid until
 * the upload's result.  The result is 16 (accepted) or an error (6 when
 * the body could not be sent whole); an upload result ends the agent. */
ZUB_FA_API FileAgent_ResultCode
zubfagent_upload_request_sys_impl(const FileAgent_UploadParams* params);

/* How a client ends a socket agent: EVENT_ABORT ends it with a final report
 * (the last stored result again, or the code the agent ended with),
 * EVENT_FINISH without one; data must be null.  Answers 0 when the end was
 * queued, 1 without an agent.  Requests made after it answer 1.  The agent
 * also ends by itself after an upload or disable-download result, a failed
 * connect (100 attempts one second apart) or send, a lost connection or a
 * missing app, always with a final report.
 *
 * The final report repeats the code and fields of the last result, so a
 * client cannot tell it from that result by its fields: treat the first
 * result after which requests answer 1 as the end, or end the agent
 * itself and take the next report as the final one.  Once the final report
 * has come (or, for EVENT_FINISH, once initialise answers 0 again), the
 * client may initialise again. */
ZUB_FA_API int32_t file_agent_post_event(FileAgent_HandleEvent event, void* data);

/* ------------------------------------------------------------------------
 * Dropbox variant.
 * ------------------------------------------------------------------------ */

/* Creates the dropbox context; nothing runs until the first start or
 * cancel, which starts the monitor thread.  Answers 0 (also when a context
 * exists: the first downloadDir and callback stay), 2 for a null params or
 * callback, 19 when the app is missing, 8 without memory.  Callbacks come
 * on the monitor thread with no library lock held; the request a result
 * answers is still pending during its callback (a new immediate start
 * answers 15).  The context is released by the monitor once no request is
 * pending, before the last report is delivered: from that report, and after
 * it, initialise works at once. */
ZUB_FA_API FileAgent_ResultCode zubfagent_initialize_hal_impl(const FileAgent_InitParams* params);

/* Drops a request file for the app and records the request: one pending
 * immediate and one pending periodic request at a time (a second
 * immediate answers 15, a new periodic replaces the pending one; a start
 * while the other request of the same name still has its file in the
 * dropbox answers 15).  While the app is reported stopped
 * (set_zub_status(false)) one immediate and one periodic request wait for
 * it (a second immediate answers 15).  A request's answers are the status
 * files that carry its name and its transaction id.  Results as for the
 * socket variant; an immediate request ends with its final result. */
ZUB_FA_API FileAgent_ResultCode
zubfagent_start_download_hal_impl(const FileAgent_DownloadParams* params);

/* Drops a cancel file for key; the app confirms with 14.  One
 * cancellation at a time: a second answers 15 while one is pending.  A
 * cancellation of another key than the pending periodic request's ends
 * that request with a final report 15. */
ZUB_FA_API FileAgent_ResultCode
zubfagent_cancel_download_hal_impl(const FileAgent_CancelParams* params);

/* The dropbox variant takes no uploads: answers 2 (FA_BAD_REQUEST). */
ZUB_FA_API FileAgent_ResultCode
zubfagent_upload_request_hal_impl(const FileAgent_UploadParams* params);

/* Tells the library whether the app runs (the client learns it from the
 * system).  A report that changes nothing does nothing.  A real change
 * ends the pending immediate request with a final report 7 (from a library
 * thread); a change to running drops the requests that waited for it. */
ZUB_FA_API void set_zub_status(bool running);
/* The last reported state. */
ZUB_FA_API bool get_zub_status(void);

/* ------------------------------------------------------------------------
 * Helpers of both variants.
 * ------------------------------------------------------------------------ */
ZUB_FA_API bool hasVEMO(void);            /* the ZUB app is installed */
ZUB_FA_API bool isRunWithVndEhcFwk(void); /* "ro.vendor.dwo.va_aosp.support" is true */
ZUB_FA_API bool vemofagent_is_cid_supported(int32_t clientId);   /* 51 or 200 */
ZUB_FA_API const char* strResultCode(FileAgent_ResultCode code); /* never null */

/* ========================================================================
 * Exported for compatibility: do not call
 *
 * The library's own threads, senders, queue and state, exported under
 * these names for binary compatibility.  A client that calls or writes any
 * of them breaks the library's invariants.
 * ======================================================================== */

/* Kinds of control message exchanged with the app over the socket. */
typedef uint32_t FileAgent_CtrlMsgType;
enum {
    MSG_PERIODIC_DOWNLOAD_REQUEST = 1,
    MSG_IMMEDIATE_DOWNLOAD_REQUEST = 2,
    MSG_CANCEL_DOWNLOAD_REQUEST = 3,
    MSG_PERIODIC_DOWNLOAD_RESULT = 4,
    MSG_IMMEDIATE_DOWNLOAD_RESULT = 5,
    MSG_PERIODIC_DOWNLOAD_RESULT_NODATA = 6,
    MSG_IMMEDIATE_DOWNLOAD_RESULT_NODATA = 7,
    MSG_ORVA_PERIODIC_DOWNLOAD_REQUEST = 8,
    MSG_ORVA_IMMEDIATE_DOWNLOAD_REQUEST = 9,
    MSG_ORVA_PERIODIC_DOWNLOAD_RESULT = 10,
    MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT = 11,
    MSG_ORVA_PERIODIC_DOWNLOAD_RESULT_NODATA = 12,
    MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT_NODATA = 13,
    MSG_CANCEL_DOWNLOAD_RESULT = 14,
    MSG_DISABLE_DOWNLOAD_RESULT = 15,
    MSG_UPLOAD_REQUEST = 16,
    MSG_UPLOAD_RESULT = 18
};

/* Wire records of the socket variant. */
/* 532 bytes, no padding, integers in the device's (little-endian) order. */
typedef struct FileAgent_ControlMsg {
    uint32_t type; /* a FileAgent_CtrlMsgType */
    int32_t clientId;
    int32_t status;  /* results: the app's status number */
    char fname[256]; /* name of the request or result */
    uint8_t unused[8];
    char httpRes[248]; /* ORVA FM4.0 results: response text */
    int32_t len;       /* payload bytes that follow the record */
    uint32_t transactionID;
} FileAgent_ControlMsg;

/* 61 bytes in front of a debug-log memory upload; every multi-byte field is
 * big-endian, so the record is built of byte arrays and has no padding. */
typedef struct FileAgent_MetaHeader {
    uint8_t magic[4];     /* the constant 8 */
    uint8_t headerLen[4]; /* 61 */
    uint8_t clientId[4];
    uint8_t metaType;
    uint8_t metaCode[4];
    uint8_t wallTimeMs[8]; /* CLOCK_REALTIME, ms since the epoch */
    uint8_t dataLen[4];    /* the buffer's size, header not counted */
    uint8_t metaAttr2;
    uint8_t metaAttr1;
    uint8_t bootTimeMs[8]; /* CLOCK_BOOTTIME, ms */
    uint8_t tzMinutes[2];  /* signed offset of local time from UTC */
    uint8_t zero1[8];
    uint8_t seqno[4];
    uint8_t zero2[8];
} FileAgent_MetaHeader;

/* Values of AgentContext.state. */
enum {
    STATE_IDLE = 1,
    STATE_CONNECTION_LOST = 2,
    STATE_DOWNLOAD_DISABLED = 3,
    STATE_IMMEDIATE_SENT = 100,
    STATE_IMMEDIATE_PROGRESS = 101,
    STATE_IMMEDIATE_DONE = 102,
    STATE_PERIODIC_SENT = 200,
    STATE_PERIODIC_PROGRESS = 201,
    STATE_PERIODIC_DONE = 202,
    STATE_UPLOAD_SENDING = 300,
    STATE_UPLOAD_SENT = 301,
    STATE_UPLOAD_DONE = 302,
    STATE_CANCEL_SENT = 400,
    STATE_CANCEL_DONE = 401
};

/* The thread-safe FIFO of (event, pointer) pairs feeding the worker. */
typedef struct EventQueue EventQueue;

/* The socket variant's context. */
typedef struct AgentContext {
    pthread_t workerThread; /* 0 until the worker runs */
    pthread_t recvThread;   /* 0 while no receive thread was started */
    int32_t state;          /* accessed atomically */
    int32_t sockFd;         /* -1 when not connected; accessed atomically */
    EventQueue* queue;
    const char* downloadDir;
    FileAgent_ResultCallback callback;
    void* requestPtr; /* request copy being handed to a sender */
    FileAgent_Result* resultPtr;
} AgentContext;

/* The dropbox variant's context. */
typedef struct HalAgentCtx {
    uint32_t active;
    int32_t lastStatus;
    pthread_t monitorThread;
    const char* downloadDir;
    FileAgent_ResultCallback callback;
    FileAgent_Result* resultPtr;
    FileAgent_DownloadParams* iRequestPtr; /* pending immediate request */
    FileAgent_DownloadParams* pRequestPtr; /* pending periodic or cancellation */
    pthread_mutex_t requestMutex;
} HalAgentCtx;

/* State of the MD5 digest, in the caller's storage. */
typedef struct MD5State {
    uint32_t lo;
    uint32_t hi;
    uint32_t a, b, c, d;
    uint8_t buffer[64];
} MD5State;

/* Release function handed to vemo_queueDestroy. */
typedef void (*EventQueue_ReleaseFn)(FileAgent_HandleEvent event, void* data);

/* Globals of both variants. */
ZUB_FA_API extern AgentContext* gAgentContextPtr;
ZUB_FA_API extern HalAgentCtx* gHalAgentCtxPtr;
ZUB_FA_API extern bool gIsZUBRunning;
ZUB_FA_API extern pthread_mutex_t gZubStatusMutex;
ZUB_FA_API extern pthread_cond_t gZubStatusCond;
ZUB_FA_API extern pthread_mutex_t gZubPreviousFinalizeMutex;
ZUB_FA_API extern uint32_t gZubWaitPreviousJobFin;

/* Socket variant: the worker's teardown (never call it: end an agent with
 * file_agent_post_event), its thread entry, its queue and its context. */
ZUB_FA_API void vemofagent_finalize(int32_t report);
ZUB_FA_API void* file_agent_thread_handler(void* arg);
ZUB_FA_API FileAgent_HandleEvent file_agent_get_event(void** data);
ZUB_FA_API void release_param(FileAgent_HandleEvent event, void* data);
ZUB_FA_API AgentContext* GetAgentContext(void);

/* Socket client: connection, receive thread, senders and checks. */
ZUB_FA_API FileAgent_ResultCode client_connect_socket(void);
ZUB_FA_API void* client_recv_handler(void* arg);
ZUB_FA_API FileAgent_ResultCode client_send_download_request(void);
ZUB_FA_API FileAgent_ResultCode client_send_download_cancellation(void);
ZUB_FA_API FileAgent_ResultCode client_check_download_status(void);
ZUB_FA_API FileAgent_ResultCode client_check_upload_status(void);
ZUB_FA_API FileAgent_ResultCode client_check_active_status(void);
ZUB_FA_API FileAgent_ResultCode client_send_upload_request(void);
ZUB_FA_API FileAgent_ResultCode client_send_upload_file_request(void);
ZUB_FA_API FileAgent_ResultCode client_send_upload_mem_request(void);
ZUB_FA_API int32_t build_meta_header(FileAgent_MetaHeader* hdr, int32_t clientId, int32_t dataLen,
                                     uint8_t metaAttr1, uint8_t metaAttr2, int32_t metaCode,
                                     uint8_t metaType, int32_t seqno);
ZUB_FA_API uint64_t read_localtime_ms(void);

/* Dropbox variant: the monitor and waiting threads' entries and the
 * context's internals. */
ZUB_FA_API void agent_free_irequest(HalAgentCtx* ctx);
ZUB_FA_API void release_download_req_mem(FileAgent_DownloadParams* params);
ZUB_FA_API void agent_cleanup_dropbox(const char* path, int32_t removeAll);
ZUB_FA_API void* wait4zub_active_send_request(void* arg);
ZUB_FA_API void* agent_monitor_thread_handler(void* arg);

/* Event queue, key digest, bounded copies. */
ZUB_FA_API EventQueue* vemo_queueInit(void);
ZUB_FA_API int32_t vemo_postMessage(EventQueue* queue, uint32_t event, void* data);
ZUB_FA_API int32_t vemo_getMessage(EventQueue* queue, uint32_t* event, void** data);
ZUB_FA_API void vemo_queueDestroy(EventQueue* queue, EventQueue_ReleaseFn release);

/* Writes the 32 lowercase hex digits of MD5(str) and a zero byte into out
 * (33 bytes); leaves out untouched for a null or empty str or a null out. */
ZUB_FA_API void build_md5_hex(const char* str, char* out);
ZUB_FA_API void md5_init(MD5State* md5State);
ZUB_FA_API void md5_update(MD5State* md5State, const void* data, uint64_t size);
ZUB_FA_API void md5_final(uint8_t digest[16], MD5State* md5State);
ZUB_FA_API uint64_t vemo_dme_memscpy(void* dst, uint64_t dstSize, const void* src,
                                     uint64_t srcSize);
ZUB_FA_API uint64_t vemo_dme_memsmove(void* dst, uint64_t dstSize, const void* src,
                                      uint64_t srcSize);
ZUB_FA_API const char* strCtrlMsgType(int32_t type);

#ifdef __cplusplus
}
#endif

#endif /* ZUB_FILE_AGENT_H */
