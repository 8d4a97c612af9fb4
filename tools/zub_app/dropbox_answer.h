// The app's answers in a client dropbox, written once for the simulator's
// dropbox side and the soak's faulty dropbox app: which request files the
// app takes, the names of its status files and the files of each answer,
// in the order the app writes them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "zub_app/answer_script.h"
#include "zub_app/download_request.h"

namespace zub_app {

// Request texts are formatted into 1024 bytes; a longer file is not one.
constexpr size_t kMaxRequestFile = 1025;

// True for the names of the files the library renames into a dropbox.
bool is_request_file(const std::string& name);
bool is_cancel_file(const std::string& name);

// What the answers to one request repeat of it.
struct DropboxOrigin {
    int32_t clientId = 0;
    std::string version;
    std::string key_name;
    uint32_t tid = 0;
};
DropboxOrigin origin_of(const DownloadRequest& req);

// How answer files are written: in place, and appended to (a second round).
struct DropboxWriter {
    std::function<void(const std::string& name, const std::string& contents)> write;
    std::function<void(const std::string& name, const std::string& contents)> append;
};

enum class DropboxWrite {
    Written,
    SocketOnly,  // a cut or stalled answer: no file written
    NoFile,      // a disable message or a closed connection: no file written
};

// Writes the files of one answer: a delivery writes the downloaded file
// before its status, unless the answer says otherwise.
DropboxWrite write_dropbox_answer(const DropboxOrigin& origin, const Answer& answer,
                                  const DropboxWriter& writer);

// Reads a request file's text taken from the dropbox of box_client; false
// with a reason when the app refuses it, refusal_prefix then the head of
// the name its 462 status file takes.
bool take_dropbox_download(int32_t box_client, bool readable, const std::string& text,
                           DownloadRequest* out, std::string* why, std::string* refusal_prefix);
// The same for a cancel file: the refusal is filed under the invalid prefix.
bool take_dropbox_cancel(int32_t box_client, bool readable, const std::string& text,
                         CancelRequest* out, std::string* why, std::string* refusal_prefix);

// The 462 status file of a refusal: always a final status, since a failed
// cancel status alone would never be reported to the client.
void write_refusal(const std::string& prefix, uint32_t tid, const DropboxWriter& writer);
// The status file that confirms a cancellation.
void write_cancel_confirmation(const CancelRequest& cancel, int32_t status,
                               const DropboxWriter& writer);

}  // namespace zub_app
