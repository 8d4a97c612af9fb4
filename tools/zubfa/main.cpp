// zubfa: a command-line client of the file agent library.  Each command
// initialises one variant in this process, makes its request, prints every
// result and exits 0 on success or with the final result code.
#include <stdlib.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>

#include "common/cli_checks.h"
#include "zubfa/conformance.h"
#include "zubfa/session.h"

namespace {

using zubfa::RequestOptions;
using zubfa::UploadOptions;

// CLI11 writes the parsed values through these references, so the variables must live until
// parsing is over. main() binds the same ones to several subcommands, which works because a run
// accepts exactly one subcommand.
void add_common(CLI::App* cmd, RequestOptions& o, std::string& root, std::string& variant) {
    cmd->add_option("--variant", variant, "socket or dropbox")
        ->check(CLI::IsMember({"socket", "dropbox"}))
        ->capture_default_str();
    cmd->add_option("--root", root, "device root (sets ZUB_FILE_AGENT_ROOT for the library)");
    cmd->add_flag("--json", o.json, "one JSON object a line instead of readable lines");
    cmd->add_flag("--verbose", o.verbose, "print every log line of the library as it comes");
    cmd->add_option("--timeout", o.timeout, "seconds to wait for the results")
        ->check(zub_tools::above_zero())
        ->capture_default_str();
    cmd->add_option("--client", o.clientId, "clientId (51 or 200)")->capture_default_str();
    cmd->add_option("--client-version", o.version, "clientVersion (1.1, 2.1, 2.2, 13.0, 14.0)")
        ->capture_default_str();
    cmd->add_option("--tid", o.transactionID, "transactionID")->capture_default_str();
}

// These values go into the request as typed: no check is attached here, so a number outside the
// range named in a help text still reaches the library, whose answer is then shown.
void add_download_fields(CLI::App* cmd, RequestOptions& o) {
    cmd->add_option("--context", o.context, "context text for the app")->capture_default_str();
    cmd->add_option("--job-wait", o.jobMaxWaitTime, "jobMaxWaitTime in seconds (0 or a bound)")
        ->capture_default_str();
    cmd->add_option("--conn-wait", o.connectionWaitTime, "connectionWaitTime in seconds")
        ->capture_default_str();
    cmd->add_option("--conn-type", o.connectionType, "connectionType (0, 1 or 2)")
        ->capture_default_str();
    cmd->add_option("--throttle-category", o.throttleCategory, "ORVA, PIV, UMB or TIVAR_EPH")
        ->capture_default_str();
    cmd->add_option("--throttle-limit", o.throttleLimit, "downloads per interval (0 to 200)")
        ->capture_default_str();
    cmd->add_option("--throttle-interval", o.throttleInterval, "minutes (5 to 43200)")
        ->capture_default_str();
}

void add_download(CLI::App* cmd, RequestOptions& o, std::string& key) {
    cmd->add_option("KEY", key, "download key")->required();
    add_download_fields(cmd, o);
    // Any value above 0 makes the request periodic; 0 or less leaves it an immediate download, for
    // which --deliveries has no effect.
    cmd->add_option("--periodic", o.periodic,
                    "periodic download every this many seconds (periodicInterval)");
    cmd->add_option("--deliveries", o.deliveries,
                    "periodic: deliveries to wait for before cancelling")
        ->check(zub_tools::above_zero())
        ->capture_default_str();
    // --memory is bound to no variable. It exists to be spelled out and to clash with --out; what
    // selects memory is an empty outDir, which Session::init() passes on as a null directory.
    cmd->add_option("--out", o.outDir, "socket variant: write bodies into this directory")
        ->excludes(cmd->add_flag("--memory", "socket variant: bodies in memory (the default)"));
    // Session::download() reads a negative value as "no stop wanted", so the check refuses one on
    // the command line. 0 is a real choice: the app is reported stopped, the request is made, and
    // the app is reported running at once.
    cmd->add_option("--app-stopped-for", o.appStoppedFor,
                    "dropbox variant: report the app stopped, running after this many seconds")
        ->check(zub_tools::zero_or_more());
}

void add_upload(CLI::App* cmd, UploadOptions& u) {
    CLI::Option_group* source = cmd->add_option_group("source", "what to upload (one of)");
    source->add_option("--file", u.file, "upload this file (path opened by the library)");
    source->add_option("--buffer", u.buffer, "upload this host file's bytes from memory");
    // Exactly one of the two must be given. Session::upload() relies on it: it tells the source
    // apart by which string is empty.
    source->require_option(1);
    cmd->add_option("--file-id", u.fileId, "fileId (memory uploads are named <fileId>.<ms>)")
        ->capture_default_str();
    cmd->add_option("--data-type", u.dataType, "0: a debug log, sent behind a meta header")
        ->capture_default_str();
    cmd->add_option("--meta-code", u.metaCode, "metaCode")->capture_default_str();
    cmd->add_option("--seq", u.sequenceNo, "sequence_no")->capture_default_str();
    // Session::upload() narrows this value and the next two to uint8_t. Without the range check
    // 256 would silently be sent as 0.
    cmd->add_option("--meta-attr1", u.metaAttr1, "metaAttr1 (0 to 255)")
        ->check(CLI::Range(0, 255))
        ->capture_default_str();
    cmd->add_option("--meta-attr2", u.metaAttr2, "metaAttr2 (0 to 255)")
        ->check(CLI::Range(0, 255))
        ->capture_default_str();
    cmd->add_option("--meta-type", u.metaType, "metaType (0 to 255)")
        ->check(CLI::Range(0, 255))
        ->capture_default_str();
    cmd->add_option("--connect-key", u.connectKey,
                    "socket variant: key of the cancellation that opens the connection")
        ->capture_default_str();
}

// Library threads may still run: leave without running destructors.
[[noreturn]] void leave(int status) {
    // _exit() skips the flushing that a normal exit does, so buffered output would be lost without
    // these two calls.
    fflush(stdout);
    fflush(stderr);
    _exit(status);
}

// The first word of the command line when it names no subcommand; "" when
// it does, or when the line starts with an option.
std::string unknown_subcommand(const CLI::App& app, int argc, char** argv) {
    // An option in front, such as --variant before the subcommand, is left to CLI11's own message.
    if (argc < 2 || argv[1][0] == '-') return "";
    // Passing a filter that accepts everything lists the defined subcommands; without a filter
    // CLI11 returns those that were parsed, which are of no use after a failed parse.
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
        if (sub->get_name() == argv[1]) return "";
    return argv[1];
}

}  // namespace

// Parses the line, settles the environment the library will see, then runs one Session method and
// leaves with its status. Every path ends in leave(), so no destructor of a local object runs, and
// what has to be tidied up must be done by hand before that.
int main(int argc, char** argv) {
    CLI::App app{"zubfa: download, cancel and upload through the ZUB file agent library"};
    app.set_version_flag("--version", "zubfa " ZUB_VERSION);
    app.set_help_all_flag("--help-all", "Print the help of every subcommand and exit");
    app.require_subcommand(1);
    RequestOptions opt;
    UploadOptions up;
    std::string root, variant = "socket", key, state;

    CLI::App* download = app.add_subcommand("download", "download KEY once or periodically");
    CLI::App* cancel = app.add_subcommand("cancel", "cancel the download of KEY");
    CLI::App* upload = app.add_subcommand("upload", "upload a file or a buffer (socket variant)");
    CLI::App* status = app.add_subcommand(
        "app-status", "report the ZUB app running or stopped (dropbox variant, this process only)");
    zubfa::ConformanceOptions conformance_options;
    // This subcommand brings its own options and stays out of the loop below, so the common ones,
    // such as --variant and --root, aren't added to it here.
    CLI::App* conformance = zubfa::add_conformance_command(app, conformance_options);
    for (CLI::App* cmd : {download, cancel, upload, status}) add_common(cmd, opt, root, variant);
    add_download(download, opt, key);
    cancel->add_option("KEY", key, "download key")->required();
    add_upload(upload, up);
    status->add_option("STATE", state, "running or stopped")
        ->required()
        ->check(CLI::IsMember({"running", "stopped"}));

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Looked at before CLI11 prints anything, so that a mistyped subcommand gets one short
        // line with the valid names.
        std::string unknown = unknown_subcommand(app, argc, argv);
        if (!unknown.empty()) {
            std::cerr << "zubfa: unknown subcommand '" << unknown
                      << "' (download, cancel, upload, app-status, conformance)\n";
            leave(zubfa::kExitUsage);
        }
        // --help and --version arrive as exceptions too. exit() prints their text and returns 0,
        // which is kept; any other CLI11 code is folded into kExitUsage.
        int rc = app.exit(e);
        leave(rc == 0 ? 0 : zubfa::kExitUsage);
    }
    // Leaves before the root, the variant and the signal handlers below are set up, so none of
    // them applies to this subcommand.
    if (conformance->parsed()) leave(zubfa::run_conformance(conformance_options));
    // An absent --root leaves an inherited ZUB_FILE_AGENT_ROOT in force. The variable is set
    // before the Session exists, so whatever reads it from there on sees the chosen root.
    if (!root.empty()) setenv("ZUB_FILE_AGENT_ROOT", root.c_str(), 1);
    opt.variant = variant == "dropbox" ? zubfa::Variant::Dropbox : zubfa::Variant::Socket;
    const char* device_root = getenv("ZUB_FILE_AGENT_ROOT");
    // Reads the variable back instead of using the option, so a root that came from the
    // environment is checked as well. The outcome counts for the socket variant alone; the dropbox
    // variant goes on with the same root.
    std::string too_long =
        zub_tools::socket_root_problem(device_root != nullptr ? device_root : "");
    if (opt.variant == zubfa::Variant::Socket && !too_long.empty()) {
        std::cerr << "zubfa: " << too_long << "\n";
        leave(zubfa::kExitUsage);
    }

    // Installed before the first request, so that SIGINT or SIGTERM is noted and the session can
    // cancel what it started, where the default action would end the process on the spot.
    zubfa::install_interrupt_handlers();
    zubfa::Session session(opt);
    int rc;
    if (download->parsed()) {
        rc = session.download(key);
    } else if (cancel->parsed()) {
        rc = session.cancel(key);
    } else if (upload->parsed()) {
        rc = session.upload(up);
    } else {
        rc = session.app_status(state == "running");
    }
    // Stops the streaming thread, prints the remaining log lines and removes the temporary log. It
    // must come before leave(), which would skip all of that.
    session.close();
    leave(rc);
}
