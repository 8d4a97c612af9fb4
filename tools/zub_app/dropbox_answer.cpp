/*
 * Decides which files a dropbox app writes for an answer and whether it accepts a request, without
 * touching the disk itself: writing goes through the caller's DropboxWriter, and request texts
 * come in already read. An accepted request is reduced to a DropboxOrigin, from which each later
 * answer takes its client, version, key name and transaction id unless the answer overrides the
 * last two. A refused one yields a name prefix to pass to write_refusal.
 */
#include "zub_app/dropbox_answer.h"

#include "zub_app/dropbox_peer.h"
#include "zub_app/io_util.h"

namespace zub_app {

namespace {

// The stage word of an in-progress status file: any word that is no number.
const char* stage_word(int32_t status) {
    switch (status) {
        case 701:
        case 702:
            return "wait";
        case 705:
            return "accepted";
        default:
            return "progress";
    }
}

// Stands in for a prefix when the request's own fields cannot be used: box 51 gives
// "51-0-invalid".
std::string invalid_prefix(int32_t box_client) {
    return std::to_string(box_client) + "-0-invalid";
}

// The final status file: one round, or two with a close between.
void write_status(const Answer& a, const std::string& status, const DropboxWriter& writer) {
    std::string text = response_text(a.status);
    if (!a.two_rounds) {
        writer.write(status, text);
        return;
    }
    // "HTTP/1.1 200 OK" has 15 characters, so the first round holds "HTTP/1." and the second "1
    // 200 OK".
    writer.write(status, text.substr(0, text.size() / 2));
    writer.append(status, text.substr(text.size() / 2));
}

}  // namespace

bool is_request_file(const std::string& name) {
    return ends_with(name, ".req");
}

bool is_cancel_file(const std::string& name) {
    return ends_with(name, ".cancel");
}

DropboxOrigin origin_of(const DownloadRequest& req) {
    return DropboxOrigin{req.clientId, req.version, req.key_name(), req.transactionID};
}

DropboxWrite write_dropbox_answer(const DropboxOrigin& origin, const Answer& a,
                                  const DropboxWriter& writer) {
    // A step that only the socket can play is refused, not played as
    // something else (a cut record would otherwise deliver a success).
    if (a.cut != Answer::Cut::None) return DropboxWrite::SocketOnly;
    // A name set by the answer replaces the key name in both places, the downloaded file and the
    // status prefix. The file gets it unchanged, while the prefix passes it through name_field.
    const std::string& name = a.has_name ? a.name : origin.key_name;
    std::string prefix = status_prefix(origin.clientId, origin.version, name);
    uint32_t tid = a.has_tid ? a.tid : origin.tid;
    std::string status = DropboxPeer::final_status_name(prefix, tid, a.status);
    switch (a.kind) {
        case Answer::Kind::Progress:
            writer.write(
                DropboxPeer::progress_status_name(prefix, stage_word(a.status), tid, a.status), "");
            // Returns at once, so the duplicate below follows final answers only.
            return DropboxWrite::Written;
        case Answer::Kind::Status:
            write_status(a, status, writer);
            break;
        case Answer::Kind::Body:
            if (a.status_first) write_status(a, status, writer);
            // The half is written and closed first, then the whole body goes to the same name: a
            // reader may meet 50 of 100 bytes before all 100.
            if (a.partial) writer.write(name, a.body.substr(0, a.body.size() / 2));
            writer.write(name, a.body);
            if (!a.status_first) write_status(a, status, writer);
            break;
        case Answer::Kind::Disable:
        case Answer::Kind::Close:
            return DropboxWrite::NoFile;
    }
    // The second final status differs in its id alone: 7 is followed by 6, and 0 wraps to
    // 4294967295.
    if (a.duplicate_tid)
        writer.write(DropboxPeer::final_status_name(prefix, tid - 1, a.status),
                     response_text(a.status));
    return DropboxWrite::Written;
}

// The reason set first stands when the text was unreadable, because the parser, which sets its
// own, is then not run.
bool take_dropbox_download(int32_t box_client, bool readable, const std::string& text,
                           DownloadRequest* out, std::string* why, std::string* refusal_prefix) {
    *why = "unreadable or too long";
    bool ok = readable && parse_download_request(text, out, why);
    if (ok && out->clientId != box_client) {
        *why = "clientID differs from the dropbox's";
        ok = false;
    }
    if (ok && !is_dropbox_key_name(out->key_name())) {
        *why = "the key name cannot name a file here";
        ok = false;
    }
    if (!ok) {
        // clientID is read before version, so a version that is not empty means both are known and
        // the refusal can carry the request's own prefix. Testing readable first keeps old
        // contents of out from being used.
        bool named = readable && !out->version.empty();
        *refusal_prefix = named ? out->status_prefix() : invalid_prefix(box_client);
    }
    return ok;
}

bool take_dropbox_cancel(int32_t box_client, bool readable, const std::string& text,
                         CancelRequest* out, std::string* why, std::string* refusal_prefix) {
    *why = "unreadable or too long";
    if (readable && parse_cancel_request(text, out, why)) return true;
    *refusal_prefix = invalid_prefix(box_client);
    return false;
}

void write_refusal(const std::string& prefix, uint32_t tid, const DropboxWriter& writer) {
    writer.write(DropboxPeer::final_status_name(prefix, tid, 462), response_text(462));
}

void write_cancel_confirmation(const CancelRequest& cancel, int32_t status,
                               const DropboxWriter& writer) {
    // The file is empty: its name alone carries the confirmation.
    writer.write(
        DropboxPeer::cancel_status_name(cancel.status_prefix(), cancel.transactionID, status), "");
}

}  // namespace zub_app
