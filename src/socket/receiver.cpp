// The receive thread: reads the app's results for as long as the connection
// lasts, fills the agent's one result record, moves the agent's state on and
// calls the client's callback.  Results that end the agent go back to the
// worker as events; the worker makes the last report.
#define LOG_TAG "zub_file_client"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/agent_lock.h"
#include "core/app_status.h"
#include "core/request_text.h"
#include "platform/device_path.h"
#include "platform/log.h"
#include "socket/connection.h"
#include "socket/end_waits.h"
#include "socket/socket_agent.h"
#include "socket/socket_io.h"
#include "socket/socket_state.h"
#include "socket/temp_downloads.h"
#include "util/unique_fd.h"

namespace zub::socket {

namespace {

constexpr const char kRecvName[] = "client_recv_handler";
// Downloaded files are written in chunks of this many received bytes.
constexpr size_t kFileBufferSize = 64 * 1024;
constexpr size_t kTempPathSize = kNameSize + 64;

// A download's body lands in a temporary file beside the result name, which
// it replaces only once the whole body is in: a cut transfer leaves the
// previous copy as it was.  A temporary file not committed is removed.
bool flush_data(int fd) {
    int rc;
    do {
        rc = fdatasync(fd);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

class TempDownload {
public:
    // Creates the temporary file in dir; false when it cannot be created.
    bool create(const char* dir) {
        for (int attempt = 0; attempt < 100 && !fd_.valid(); attempt++) {
            unsigned n =
                __atomic_fetch_add(&gSocketState.gTempDownloadSerial, 1u, __ATOMIC_RELAXED);
            int len = snprintf(path_, sizeof path_, "%s/%s%d.%u%s", dir, kTempDownloadPrefix,
                               static_cast<int>(getpid()), n, kTempDownloadSuffix);
            if (len < 0 || static_cast<size_t>(len) >= sizeof path_) break;
            fd_.reset(zub_open(path_, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
            if (!fd_.valid() && errno != EEXIST) break;
        }
        // Only a file this download created is ever removed: a name that was
        // taken belongs to someone else.
        if (!fd_.valid()) path_[0] = '\0';
        return fd_.valid();
    }

    // The file is closed before it is removed.
    ~TempDownload() {
        fd_.reset();
        if (path_[0] != '\0') zub_remove(path_);
    }

    // Writes every byte; false on a failed or short write.
    bool write_all(const uint8_t* data, size_t len) {
        while (len > 0) {
            ssize_t n = write(fd_.get(), data, len);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data += n;
            len -= static_cast<size_t>(n);
            written_ += static_cast<uint64_t>(n);
        }
        start_writeback();
        return true;
    }

    // Flushes the file's data to the device, closes it and renames it onto
    // path; false when any step fails.  The flush comes before the rename:
    // a power cut after the rename must find the new bytes at path, never
    // an empty file in place of the previous copy.
    bool commit(const char* path) {
        bool flushed = flush_data(fd_.get());
        if (fd_.close() != 0 || !flushed || zub_rename(path_, path) != 0) return false;
        path_[0] = '\0';
        return true;
    }

private:
    // Hands what was written since the last call to the device once a
    // stretch of kWritebackBytes is in, without waiting for it: the flush
    // before the rename then only waits for the last stretch, not for the
    // whole body.
    void start_writeback() {
#ifdef SYNC_FILE_RANGE_WRITE
        if (written_ - handed_ < kWritebackBytes) return;
        sync_file_range(fd_.get(), static_cast<off_t>(handed_),
                        static_cast<off_t>(written_ - handed_), SYNC_FILE_RANGE_WRITE);
        handed_ = written_;
#endif
    }

    static constexpr uint64_t kWritebackBytes = 1 << 20;
    UniqueFd fd_;
    uint64_t written_ = 0;
    uint64_t handed_ = 0;
    char path_[kTempPathSize] = {};
};

bool is_immediate_result(uint32_t type) {
    return type == MSG_IMMEDIATE_DOWNLOAD_RESULT || type == MSG_IMMEDIATE_DOWNLOAD_RESULT_NODATA ||
           type == MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT ||
           type == MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT_NODATA;
}

bool is_orva_result(uint32_t type) {
    return type >= MSG_ORVA_PERIODIC_DOWNLOAD_RESULT &&
           type <= MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT_NODATA;
}

// Progress is 700 to 704 for an immediate result, 700 to 703 and 705 for a
// periodic one.
int32_t download_state(uint32_t type, int32_t status) {
    if (is_immediate_result(type))
        return status >= 700 && status <= 704 ? STATE_IMMEDIATE_PROGRESS : STATE_IMMEDIATE_DONE;
    bool progress = status >= 700 && status <= 705 && status != 704;
    return progress ? STATE_PERIODIC_PROGRESS : STATE_PERIODIC_DONE;
}

// The code of a status without data; false for 700, which is reported to
// nobody.
bool status_code(int32_t status, FileAgent_ResultCode* code) {
    if (status == 700) return false;
    *code = app_status_result(status, AppStatusOf::SocketApp);
    return true;
}

class Receiver {
public:
    explicit Receiver(AgentContext* ctx) : ctx_(ctx), result_(ctx->resultPtr) {}

    void run() {
        while (assemble_record() && handle_record()) {
        }
        free(result_->data);
        result_->data = nullptr;
        result_->dataSize = 0;
        ZLOGV("%s() complete", kRecvName);
    }

private:
    int fd() const { return atomic_load_field(&ctx_->sockFd); }
    void set_state(int32_t state) { atomic_store_field(&ctx_->state, state); }

    // Collects exactly one record; false when the connection is lost.
    bool assemble_record() {
        memset(record_, 0, sizeof record_);
        size_t got = 0;
        while (got < sizeof record_) {
            last_count_ = recv_some(fd(), record_ + got, sizeof record_ - got);
            if (last_count_ > 0) {
                got += static_cast<size_t>(last_count_);
            } else if (!keepalive_goes_on()) {
                set_state(STATE_CONNECTION_LOST);
                return abort_with(FA_NOT_AVAILABLE);
            }
        }
        vemo_dme_memscpy(&msg_, sizeof msg_, record_, sizeof record_);
        size_t name_len = strnlen(msg_.fname, sizeof msg_.fname);
        memcpy(name_, msg_.fname, name_len);
        name_[name_len] = '\0';
        return true;
    }

    // A receive that ended or failed counts as a lost connection unless the
    // socket has keep-alive on and nothing but a time-out happened.  A count
    // of 0 is the app's close, whatever errno holds.
    bool keepalive_goes_on() const {
        if (last_count_ == 0 || (errno != EAGAIN && errno != 0)) return false;
        int on = 0;
        socklen_t len = sizeof on;
        return getsockopt(fd(), SOL_SOCKET, SO_KEEPALIVE, &on, &len) == 0 && on == 1;
    }

    // Returns false when the thread ends.
    bool handle_record() {
        ZLOGV(
            "%s: recv result cmsg fname:%s len:%d cmsg type:%s, cmsg status:%d cmsg "
            "transaction id:%u\n",
            kRecvName, name_, static_cast<int>(last_count_),
            strCtrlMsgType(static_cast<int32_t>(msg_.type)), msg_.status, msg_.transactionID);
        take_names();
        switch (msg_.type) {
            case MSG_PERIODIC_DOWNLOAD_RESULT:
            case MSG_IMMEDIATE_DOWNLOAD_RESULT:
            case MSG_ORVA_PERIODIC_DOWNLOAD_RESULT:
            case MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT:
                set_state(download_state(msg_.type, msg_.status));
                if (!deliver_body()) return false;
                report();
                return true;
            case MSG_PERIODIC_DOWNLOAD_RESULT_NODATA:
            case MSG_IMMEDIATE_DOWNLOAD_RESULT_NODATA:
            case MSG_ORVA_PERIODIC_DOWNLOAD_RESULT_NODATA:
            case MSG_ORVA_IMMEDIATE_DOWNLOAD_RESULT_NODATA:
                set_state(download_state(msg_.type, msg_.status));
                report_status();
                return true;
            case MSG_CANCEL_DOWNLOAD_RESULT:
                set_state(STATE_CANCEL_DONE);
                store_result_code(ctx_, FA_DOWNLOAD_CANCELLED);
                report();
                return true;
            case MSG_DISABLE_DOWNLOAD_RESULT:
                set_state(STATE_DOWNLOAD_DISABLED);
                return complete_with(FA_DOWNLOAD_DISABLED);
            case MSG_UPLOAD_RESULT:
                // State 302 and the code, under one lock with the sender's
                // note of an upload it cut.
                take_upload_answer(ctx_, msg_.status);
                post_agent_end(ctx_, EVENT_RECV_COMPLETE);
                return false;
            default:
                ZLOGD("%s: unexpected message type received: %s. status code:%d\n", kRecvName,
                      strCtrlMsgType(static_cast<int32_t>(msg_.type)), msg_.status);
                report();
                return true;
        }
    }

    void take_names() {
        result_->transactionID = msg_.transactionID;
        free(result_->key);
        free(result_->httpRes);
        result_->httpRes = nullptr;
        result_->key = copy_field_text(msg_.fname, sizeof msg_.fname);
        if (is_orva_result(msg_.type))
            result_->httpRes = copy_field_text(msg_.httpRes, sizeof msg_.httpRes);
    }

    void report_status() {
        ZLOGD("%s: failed to process request. status code:%d\n", kRecvName, msg_.status);
        FileAgent_ResultCode code;
        if (!status_code(msg_.status, &code)) return;
        store_result_code(ctx_, code);
        report();
    }

    void report() {
        gSocketState.gDownloadResultTime.stamp();
        FileAgent_ResultCode code = load_result_code(ctx_);
        ZLOGV(
            "%s(): send result code %d(%s) to callback, key=%s transaction id=%u spend %lu "
            "seconds",
            kRecvName, code, strResultCode(code), result_->key ? result_->key : "",
            result_->transactionID,
            static_cast<unsigned long>(gSocketState.gDownloadResultTime.seconds() -
                                       gSocketState.gDownloadStartTime.seconds()));
        ctx_->callback(result_);
        free(result_->data);
        result_->data = nullptr;
        result_->dataSize = 0;
    }

    // The result ends the agent: the worker reports it.
    bool complete_with(FileAgent_ResultCode code) {
        store_result_code(ctx_, code);
        post_agent_end(ctx_, EVENT_RECV_COMPLETE);
        return false;
    }

    bool abort_with(FileAgent_ResultCode code) {
        store_result_code(ctx_, code);
        post_agent_end(ctx_, EVENT_ABORT);
        return false;
    }

    bool receive_failed() {
        ZLOGD("%s: failed to receive file. id:%d err:%s\n", kRecvName, msg_.clientId,
              strerror(errno));
        return abort_with(FA_TRANSPORT_ERROR);
    }

    bool deliver_body() {
        store_result_code(ctx_, FA_OK);
        ZLOGV("%s type: %s name:%s fsize:%d %d\n", kRecvName,
              strCtrlMsgType(static_cast<int32_t>(msg_.type)), name_, msg_.len, msg_.status);
        return ctx_->downloadDir != nullptr ? body_to_file() : body_to_memory();
    }

    bool body_to_file() {
        int path_len = snprintf(result_->filePath, sizeof result_->filePath, "%s/%s",
                                ctx_->downloadDir, name_);
        result_->fileSize = static_cast<uint64_t>(static_cast<int64_t>(msg_.len));
        // A name that would leave downloadDir, or a path cut to fit, must
        // never write another file.
        bool fits = path_len >= 0 && static_cast<size_t>(path_len) < sizeof result_->filePath;
        if (!fits || !is_single_component(name_)) return abort_with(FA_FILE_WRITE_ERROR);
        TempDownload file;
        if (!file.create(ctx_->downloadDir)) return abort_with(FA_FILE_WRITE_ERROR);
        if (msg_.len < 1) {
            set_state(STATE_CONNECTION_LOST);
            return receive_failed();
        }
        uint64_t size = result_->fileSize;
        uint64_t received = 0;
        size_t buffered = 0;
        while (received < size) {
            size_t room = kFileBufferSize - buffered;
            size_t want = static_cast<size_t>(
                std::min<uint64_t>(std::min(kPieceSize, room), size - received));
            ssize_t n = recv_some(fd(), file_buffer_ + buffered, want);
            if (n <= 0) {
                set_state(STATE_CONNECTION_LOST);
                return receive_failed();
            }
            received += static_cast<uint64_t>(n);
            buffered += static_cast<size_t>(n);
            if (buffered == kFileBufferSize || received == size) {
                if (!file.write_all(file_buffer_, buffered)) return abort_with(FA_FILE_WRITE_ERROR);
                buffered = 0;
            }
            ZLOGV("%s() total fsize: %zu, received %zu", kRecvName, static_cast<size_t>(size),
                  static_cast<size_t>(received));
        }
        if (!file.commit(result_->filePath)) return abort_with(FA_FILE_WRITE_ERROR);
        return true;
    }

    bool body_to_memory() {
        result_->filePath[0] = '\0';
        if (msg_.len < 1) {
            set_state(STATE_CONNECTION_LOST);
            return abort_with(FA_TRANSPORT_ERROR);
        }
        auto size = static_cast<size_t>(msg_.len);
        auto* data = static_cast<uint8_t*>(malloc(size));
        if (data == nullptr) {
            set_state(STATE_CONNECTION_LOST);
            return abort_with(FA_DATA_TOO_LARGE);
        }
        result_->data = data;
        result_->dataSize = size;
        size_t received = 0;
        while (received < size) {
            ssize_t n = recv_some(fd(), data + received, std::min(kPieceSize, size - received));
            if (n <= 0) return receive_failed();
            received += static_cast<size_t>(n);
        }
        return true;
    }

    AgentContext* ctx_;
    FileAgent_Result* result_;
    uint8_t record_[kControlMsgSize];
    FileAgent_ControlMsg msg_;
    char name_[kNameSize + 1];
    uint8_t file_buffer_[kFileBufferSize];
    ssize_t last_count_ = 0;
};

}  // namespace

}  // namespace zub::socket

extern "C" {

// The receive thread of the agent arg (null: the published one).  Reads
// the app's records and bodies for as long as the connection lasts, fills
// the agent's one result record, moves its state on and calls the
// callback with no library lock held; a result that ends the agent (an
// upload or disable-download result, a lost connection, a body it cannot
// receive or keep) goes back to the worker as the agent's last event.
// Answers null.
//
// Runs on the thread the connection starts for it, which the worker joins;
// a client never calls it.  Writes bodies into downloadDir (through a
// temporary file) or into memory that is freed after the callback.
void* client_recv_handler(void* arg) {
    zub::socket::wait_until_receive_thread_published();
    auto* ctx = arg != nullptr ? static_cast<AgentContext*>(arg) : GetAgentContext();
    if (ctx == nullptr) return nullptr;
    zub::socket::Receiver(ctx).run();
    return nullptr;
}

}  // extern "C"
