// The host stand-ins: properties, device paths, the log and the sleeps.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/common.h"
#include "platform/device_path.h"
#include "platform/host_env.h"
#include "platform/log.h"
#include "platform/log_hook.h"
#include "platform/properties.h"
#include "platform/sleep.h"
#include "platform/target.h"
#include "support/device_root.h"
#include "support/log_capture.h"

using namespace zub;

TEST(Properties, LaterFileAndLaterLineWin) {
    DeviceRoot dev;
    dev.write_file("/system/build.prop", "# comment\n\nro.a=system\nro.b=first\nro.b=second\n");
    dev.write_file("/vendor/build.prop", "ro.a=vendor\n#ro.b=commented\n");
    char value[kZubPropValueMax];
    // The return value is the length of the stored text, 6 for "vendor", which hides the value
    // from the system file.
    EXPECT_EQ(zub_property_get("ro.a", value, "dflt"), 6);
    EXPECT_STREQ(value, "vendor");
    zub_property_get("ro.b", value, "dflt");
    EXPECT_STREQ(value, "second");
    // "ro" is only the start of keys that exist; a key has to match in full, so the default comes
    // back.
    zub_property_get("ro", value, "dflt");
    EXPECT_STREQ(value, "dflt");
    zub_property_get("ro.missing", value, "unknown");
    EXPECT_STREQ(value, "unknown");

    dev.write_file("/vendor/build.prop", "ro.a=" + std::string(200, 'v') + "\n");
    // A value of 200 characters is cut to what the buffer holds beside its terminating zero, and
    // the length returned is that of the cut text.
    EXPECT_EQ(zub_property_get("ro.a", value, ""), static_cast<int>(kZubPropValueMax - 1));
}

// Blanks around the key and the value are not part of them, as on a device;
// a build type written "ro.build.type = userdebug" lowers the shortest wait.
TEST(Properties, BlanksAroundKeyAndValueAreTrimmed) {
    DeviceRoot dev;
    dev.write_file("/system/build.prop",
                   "ro.build.type = userdebug\n  ro.a\t=\tin side  \n   # ro.b=commented\n"
                   "ro.c =\n");
    char value[kZubPropValueMax];
    zub_property_get("ro.build.type", value, "unknown");
    EXPECT_STREQ(value, "userdebug");
    EXPECT_EQ(shortest_wait_seconds(), 300);
    zub_property_get("ro.a", value, "dflt");
    // Only the outer blanks go; the one inside the value stays.
    EXPECT_STREQ(value, "in side");
    zub_property_get("ro.b", value, "dflt");
    // An indented # still starts a comment, so the key on that line is not defined.
    EXPECT_STREQ(value, "dflt");
    zub_property_get("ro.c", value, "dflt");
    // A key with nothing after the equals sign counts as missing, so the default is given rather
    // than an empty text.
    EXPECT_STREQ(value, "dflt");
}

TEST(Properties, BooleanWords) {
    DeviceRoot dev;
    // The number is the expected answer; -1 marks a word that is not recognised, for which the
    // caller's default holds. Words are case-sensitive, as "TRUE" shows.
    const std::pair<const char*, int> cases[] = {
        {"1", 1},  {"y", 1},   {"yes", 1},   {"on", 1},    {"true", 1}, {"0", 0}, {"n", 0},
        {"no", 0}, {"off", 0}, {"false", 0}, {"TRUE", -1}, {"2", -1},   {"", -1}};
    for (const auto& [word, expected] : cases) {
        dev.write_file("/vendor/build.prop", std::string("ro.flag=") + word + "\n");
        // Both defaults are tried: a recognised word must override the opposite default, and an
        // unknown one must follow whichever is given.
        for (bool dflt : {false, true}) {
            bool want = expected < 0 ? dflt : expected == 1;
            EXPECT_EQ(zub_property_get_bool("ro.flag", dflt), want) << '"' << word << '"';
        }
    }
}

TEST(DevicePath, ResolvedBelowTheRootOnlyForAbsolutePaths) {
    char out[64];
    // The root ends in a slash and the device path starts with one; the joined path must hold just
    // one of them.
    setenv("ZUB_FILE_AGENT_ROOT", "/tmp/r/", 1);
    ASSERT_TRUE(zub_host_path("/data/misc/zub", out, sizeof out));
    EXPECT_STREQ(out, "/tmp/r/data/misc/zub");
    ASSERT_TRUE(zub_host_path("relative/file", out, sizeof out));
    EXPECT_STREQ(out, "relative/file");
    // The root gives 6 characters and the path 61; these 67 and the zero do not fit in 64 bytes,
    // so the call fails instead of cutting the path.
    EXPECT_FALSE(zub_host_path(("/" + std::string(60, 'x')).c_str(), out, sizeof out));
    unsetenv("ZUB_FILE_AGENT_ROOT");
    ASSERT_TRUE(zub_host_path("/data", out, sizeof out));
    EXPECT_STREQ(out, "/data");

    DeviceRoot dev;
    ASSERT_EQ(zub_mkdir("/data/misc/zub/file_agent", 0770), 0);
    struct stat st;
    EXPECT_EQ(stat(dev.host("/data/misc/zub/file_agent").c_str(), &st), 0);
    struct sockaddr_un addr;
    ASSERT_TRUE(zub_unix_address("/dev/socket/zub_app/vemo_file_s", &addr));
    EXPECT_EQ(std::string(addr.sun_path), dev.host("/dev/socket/zub_app/vemo_file_s"));
    // On Linux sun_path holds 108 bytes, so a path of 121 characters cannot fit under any root.
    EXPECT_FALSE(zub_unix_address(("/" + std::string(120, 's')).c_str(), &addr));
}

namespace {

// Makes openat2 answer ENOSYS on the calling thread alone, as on a kernel
// that lacks it; false when no filter can be installed here.
bool hide_openat2_from_this_thread() {
#ifdef SYS_openat2
    // Loads the system call number; on a match the next statement runs and returns ENOSYS,
    // otherwise one statement is skipped and the call is allowed.
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]),
                                 filter};
    // An unprivileged thread may install a filter only after it has set no_new_privs, so the order
    // matters. The last call proves that the filter works: with a null argument and size 0, a
    // kernel that has openat2 would answer EINVAL, not ENOSYS.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0 &&
           syscall(SYS_openat2, AT_FDCWD, ".", nullptr, 0) < 0 && errno == ENOSYS;
#else
    // Headers without a number for openat2 leave nothing to hide, so the caller goes straight on
    // to the walk.
    return true;
#endif
}

// Each path opened with zub_open_dir_nofollow, and the errno it fails with
// (0: it opens).  ELOOP and ENOTDIR both refuse a link.
void expect_dir_openings(const DeviceRoot& dev, const std::string& how) {
    struct Case {
        const char* path;
        int error;
    };
    // Repeated slashes, "." and a trailing slash are accepted. A link is refused both as the last
    // component and in the middle, and ".." is refused with EXDEV even where the path would stay
    // below the root.
    const Case cases[] = {
        {"/data/misc/zub/down/51", 0},
        {"/data//misc/./zub/down/51/", 0},
        {"/data/link", ELOOP},
        {"/data/link/sub", ELOOP},
        {"/data/misc/zub/down/51/file", ENOTDIR},
        {"/data/misc/../misc", EXDEV},
        {"/data/none", ENOENT},
    };
    for (const Case& c : cases) {
        errno = 0;
        int fd = zub_open_dir_nofollow(c.path);
        // Saved before close() and the checks below can change errno.
        int err = errno;
        if (fd >= 0) close(fd);
        if (c.error == 0) {
            EXPECT_GE(fd, 0) << how << ": " << c.path << ": " << strerror(err);
        } else {
            EXPECT_LT(fd, 0) << how << ": " << c.path;
            // Linux answers ENOTDIR when a link is opened with O_NOFOLLOW and O_DIRECTORY
            // together, so that code is taken for a link too. The reverse does not hold: a plain
            // file has to give ENOTDIR itself.
            bool refused_link = c.error == ELOOP && err == ENOTDIR;
            EXPECT_TRUE(err == c.error || refused_link) << how << ": " << c.path << ": " << err;
        }
    }
    // Only the components below the root are checked: the root may be a
    // link.
    const std::string link = dev.root() + ".link";
    // The link is made beside the root, not in it, and for one opening it stands in as the root
    // setting.
    ASSERT_EQ(symlink(dev.root().c_str(), link.c_str()), 0);
    setenv("ZUB_FILE_AGENT_ROOT", link.c_str(), 1);
    int fd = zub_open_dir_nofollow("/data/misc/zub/down/51");
    EXPECT_GE(fd, 0) << how << ": root reached through a link";
    if (fd >= 0) close(fd);
    // The setting goes back to the real root before the link is removed; the checks below resolve
    // their paths through it.
    setenv("ZUB_FILE_AGENT_ROOT", dev.root().c_str(), 1);
    unlink(link.c_str());
    // A directory made below a link is not made.
    EXPECT_EQ(zub_mkdir_nofollow("/data/link/made", 0770), -1) << how;
    // /data/link leads to /real, so a directory made through the link would turn up here.
    EXPECT_FALSE(dev.exists("/real/made")) << how;
    EXPECT_EQ(zub_mkdir_nofollow("/data/misc/zub/made/", 0770), 0) << how;
    EXPECT_TRUE(dev.exists("/data/misc/zub/made")) << how;
    // Removed because these checks run twice on one device root: the second run must make the
    // directory itself, not find it there.
    rmdir(dev.host("/data/misc/zub/made").c_str());
}

}  // namespace

// Directories are opened with no link followed below the root, by the
// kernel's single call where it has one and by a walk of one component at a
// time where it has not.
TEST(DevicePath, DirectoriesOpenWithNoLinkFollowedBelowTheRoot) {
    DeviceRoot dev;
    dev.mkdirs("/data/misc/zub/down/51");
    dev.mkdirs("/real/sub");
    dev.write_file("/data/misc/zub/down/51/file", "x");
    // The target exists and has a subdirectory, so an opening that followed the link would
    // succeed; a failure therefore comes from the refusal and not from a dangling link.
    ASSERT_EQ(symlink(dev.host("/real").c_str(), dev.host("/data/link").c_str()), 0);
    expect_dir_openings(dev, "kernel call");

    bool hidden = false;
    // A seccomp filter cannot be taken off a thread again, so it is installed on a thread that
    // ends with this check and leaves the test's own thread as it was.
    std::thread without_openat2([&] {
        hidden = hide_openat2_from_this_thread();
        if (hidden) expect_dir_openings(dev, "walk");
    });
    // The join comes before hidden is read, as the other thread writes it without a lock.
    without_openat2.join();
    if (!hidden) GTEST_SKIP() << "no seccomp filter here: the walk was not tried";
}

// A host path fits when it and its terminating zero take every byte of the
// buffer; one byte more is refused, and nothing is written past the buffer.
TEST(DevicePath, AHostPathThatExactlyFillsItsBuffer) {
    struct Case {
        const char* root;    // ZUB_FILE_AGENT_ROOT, null: unset
        const char* device;  // start of the device path
        const char* host;    // start of its host path
    };
    // Each row gives only the start of a path; the loop adds a tail that brings the host path to
    // the wanted length. Several slashes at the end of the root collapse, and a relative path is
    // left without the root.
    const Case cases[] = {{"/tmp/r", "/", "/tmp/r/"},
                          {"/tmp/r//", "/", "/tmp/r/"},
                          {nullptr, "/", "/"},
                          {"/tmp/r", "rel/", "rel/"}};
    for (const Case& c : cases) {
        c.root ? setenv("ZUB_FILE_AGENT_ROOT", c.root, 1) : unsetenv("ZUB_FILE_AGENT_ROOT");
        for (size_t size : {16u, 64u}) {
            for (size_t over : {0u, 1u}) {
                // With root /tmp/r and size 16, the host start has 7 characters, so the tail gets
                // 16 - 1 - 7 = 8: 15 characters and the zero fill the buffer. With over at 1 the
                // path needs 17 bytes and must be refused.
                const std::string tail(size - 1 - strlen(c.host) + over, 'x');
                SCOPED_TRACE(std::string(c.root ? c.root : "unset") + " " + c.device + tail);
                // Larger than either size passed to the call, so the marks behind the stated size
                // can be checked for stray writes.
                char out[80];
                memset(out, '#', sizeof out);
                bool fits = zub_host_path((c.device + tail).c_str(), out, size);
                EXPECT_EQ(fits, over == 0);
                if (fits) {
                    EXPECT_EQ(std::string(out), c.host + tail);
                }
                EXPECT_EQ(std::string(out + size, sizeof out - size),
                          std::string(sizeof out - size, '#'))
                    << "written past the buffer";
            }
        }
    }
    unsetenv("ZUB_FILE_AGENT_ROOT");
}

// The longest host path the system takes (PATH_MAX with its zero) reaches the
// file system through the wrappers; one byte more is refused as too long.
TEST(DevicePath, TheLongestHostPathTheSystemTakesIsUsed) {
    DeviceRoot dev;
    // 200 characters stay below the usual limit of 255 for one name, so only the length of the
    // whole path is put to the test.
    const std::string dir_name(200, 'd');
    std::string dir;
    // Directories while one more leaves room for a file name of 1 to 201.
    while (dev.host(dir).size() + 1 + dir_name.size() + 2 < PATH_MAX) {
        dir += "/" + dir_name;
        ASSERT_EQ(zub_mkdir(dir.c_str(), 0770), 0) << strerror(errno);
    }
    // The name takes what is left after the slash and the zero. With PATH_MAX 4096 and a directory
    // path of 4000 characters it gets 94, and 4000 + 1 + 94 = 4095 characters plus the zero fill
    // the limit.
    const std::string file = dir + "/" + std::string(PATH_MAX - 2 - dev.host(dir).size(), 'f');
    ASSERT_EQ(dev.host(file).size(), static_cast<size_t>(PATH_MAX - 1));
    int fd = zub_open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << strerror(errno);
    if (fd >= 0) close(fd);
    struct stat st;
    EXPECT_EQ(zub_stat(file.c_str(), &st), 0) << strerror(errno);

    // Cleared so that a value left by an earlier call cannot pass for the answer of the refused
    // open.
    errno = 0;
    EXPECT_EQ(zub_open((file + "f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST(Log, LinesReachTheFileAndTheHook) {
    char path[] = "/tmp/zfa-log.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    setenv("ZUB_FILE_AGENT_LOG", path, 1);
    {
        LogCapture log;
        zub_log(ZUB_LOG_VERBOSE, "zub_file_client", "sent %d bytes\n", 12);
        zub_log(ZUB_LOG_ERROR, "zub_util_queue", "two\n\n");
        // Exactly one newline is taken off the end of a message: "two" with two newlines reaches
        // the hook with one.
        EXPECT_EQ(log.lines(), (std::vector<std::string>{"V/zub_file_client: sent 12 bytes",
                                                         "E/zub_util_queue: two\n"}));
    }
    unsetenv("ZUB_FILE_AGENT_LOG");
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // In the file each line ends in a newline of its own, after the same trimming, so the second
    // message is followed by an empty line.
    EXPECT_EQ(text.str(), "V/zub_file_client: sent 12 bytes\nE/zub_util_queue: two\n\n");
    unlink(path);
}

#if !ZUB_DEVICE_PLATFORM
namespace {

// A hook's context that is retired, never freed, once its hook is removed:
// a line handed to a retired context is a line handed to freed memory.
struct HookSink {
    // Set only after the hook was removed, so a call that finds it set came too late.
    std::atomic<bool> retired{false};
    // Atomic because the logging threads and the test's own thread may count at the same time.
    std::atomic<int> lines{0};
};

std::atomic<int> gStaleHookCalls{0};

// Also counts a null context as stale: a logger that took the function before the removal and the
// context after it would pass null here.
void count_line(int, const char*, const char*, void* ctx) {
    auto* sink = static_cast<HookSink*>(ctx);
    if (sink == nullptr || sink->retired.load()) {
        gStaleHookCalls++;
        return;
    }
    sink->lines++;
}

}  // namespace
#endif

TEST(Log, NoLineReachesAHookOnceItWasRemoved) {
#if ZUB_DEVICE_PLATFORM
    GTEST_SKIP() << "the Android log has no in-process hook";
#else
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    std::vector<std::thread> loggers;
    // Three threads log without pause while hooks come and go, so that a removal can meet a line
    // already on its way to the hook.
    for (int i = 0; i < 3; i++)
        loggers.emplace_back([&stop, &started] {
            started++;
            while (!stop.load()) zub_log(ZUB_LOG_VERBOSE, "zub_file_agent", "line %d", 1);
        });
    while (started.load() < 3) std::this_thread::yield();
    // Holding each sink by pointer keeps its address fixed while the vector grows, and keeping
    // them all to the end lets a late call read a valid retired flag.
    std::vector<std::unique_ptr<HookSink> > sinks;
    int delivered = 0;
    for (int round = 0; round < 2000; round++) {
        sinks.push_back(std::make_unique<HookSink>());
        zub_log_set_hook(&count_line, sinks.back().get());
        zub_log(ZUB_LOG_VERBOSE, "zub_file_agent", "round %d", round);
        zub_log_set_hook(nullptr, nullptr);
        // The flag may be set only once the removal has returned; set earlier, it would turn calls
        // that are still allowed into stale ones.
        sinks.back()->retired.store(true);
        delivered += sinks.back()->lines.load();
    }
    stop.store(true);
    // The threads are joined before the stale count is read, so that a late call from any of them
    // is included.
    for (std::thread& t : loggers) t.join();
    EXPECT_EQ(gStaleHookCalls.load(), 0);
    // The round's own line is logged while its hook is set, which gives at least one per round;
    // lines from the other threads can only raise the sum.
    EXPECT_GE(delivered, 2000) << "each round's own line reaches its hook";
#endif
}

namespace {

// What one line at prio writes to standard error under the level given
// (null: unset), with a look-alike variable set beside it.
std::string stderr_of_line(int prio, const char* level) {
    if (level != nullptr)
        setenv("ZUB_FILE_AGENT_LOG_LEVEL", level, 1);
    else
        unsetenv("ZUB_FILE_AGENT_LOG_LEVEL");
    // The name is the real one plus a letter. A lookup that compared only the start of the name
    // could take its "V" and let every line through.
    setenv("ZUB_FILE_AGENT_LOG_LEVELS", "V", 1);
    char path[] = "/tmp/zfa-err.XXXXXX";
    int fd = mkstemp(path);
    int saved = dup(STDERR_FILENO);
    // Flushed before the switch, so that text printed earlier does not end up in the file.
    fflush(stderr);
    dup2(fd, STDERR_FILENO);
    zub_log(prio, "zub_file_agent", "line %d", prio);
    // Standard error is put back before anything is checked, so that test messages go to their
    // usual place.
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(fd);
    unsetenv("ZUB_FILE_AGENT_LOG_LEVEL");
    unsetenv("ZUB_FILE_AGENT_LOG_LEVELS");
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    unlink(path);
    return text.str();
}

}  // namespace

TEST(Log, StandardErrorFromTheLevelUpReadAnewForEachLine) {
    struct Case {
        int prio;
        const char* level;
        bool written;
    };
    // With no level set, lines from WARN up are written. A level must be one single letter: "VD"
    // is not read as V, so DEBUG stays out as it does by default.
    const Case cases[] = {
        {ZUB_LOG_DEBUG, nullptr, false}, {ZUB_LOG_WARN, nullptr, true},
        {ZUB_LOG_VERBOSE, "V", true},    {ZUB_LOG_INFO, "E", false},
        {ZUB_LOG_ERROR, "E", true},      {ZUB_LOG_DEBUG, "VD", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.prio) + "/" + (c.level ? c.level : "unset"));
        // The priority serves as index into the letters: 2 is V, 5 is W and 7 is F, with the two
        // question marks filling 0 and 1.
        std::string expected = std::string(1, "??VDIWEF"[c.prio]) + "/zub_file_agent: line " +
                               std::to_string(c.prio) + "\n";
        EXPECT_EQ(stderr_of_line(c.prio, c.level), c.written ? expected : "");
    }
}

TEST(Properties, ARewrittenFileIsSeenAtOnce) {
    DeviceRoot dev;
    std::string path = dev.host("/vendor/build.prop");
    char value[kZubPropValueMax];
    // Same size, same inode, written within the same clock tick as the
    // lookup before: the kept copy must not hide any of these.
    for (const char* word : {"aa", "bb", "cc", "dd"}) {
        dev.write_file("/vendor/build.prop", std::string("ro.x=") + word + "\n");
        zub_property_get("ro.x", value, "");
        EXPECT_STREQ(value, word);
    }
    std::string fresh = path + ".new";
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the rename.
    std::ofstream(fresh) << "ro.x=renamed\n";
    // The rename puts another inode under the same path, unlike the rewrites above.
    ASSERT_EQ(rename(fresh.c_str(), path.c_str()), 0);
    zub_property_get("ro.x", value, "");
    EXPECT_STREQ(value, "renamed");
    // With the file gone, a kept copy must not answer either: the default is due.
    ASSERT_EQ(unlink(path.c_str()), 0);
    zub_property_get("ro.x", value, "gone");
    EXPECT_STREQ(value, "gone");
}

TEST(Log, TakenWhereSomeSinkTakesThePriority) {
    struct Case {
        bool hook;
        const char* file;   // ZUB_FILE_AGENT_LOG, null: unset
        const char* level;  // ZUB_FILE_AGENT_LOG_LEVEL, null: unset
        int prio;
        bool taken;
    };
    // One sink is enough. A hook or a log file takes lines of any priority whatever the level
    // says, while the level decides for standard error alone; an empty file name counts as unset.
    const Case cases[] = {
        {false, nullptr, nullptr, ZUB_LOG_VERBOSE, false},
        {false, nullptr, nullptr, ZUB_LOG_WARN, true},
        {false, "", nullptr, ZUB_LOG_DEBUG, false},
        {false, "/tmp/x", nullptr, ZUB_LOG_VERBOSE, true},
        {false, nullptr, "V", ZUB_LOG_VERBOSE, true},
        {false, nullptr, "E", ZUB_LOG_WARN, false},
        {true, nullptr, "F", ZUB_LOG_VERBOSE, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.prio) + (c.hook ? " hook" : "") + " file " +
                     (c.file ? c.file : "unset") + " level " + (c.level ? c.level : "unset"));
        c.file ? setenv("ZUB_FILE_AGENT_LOG", c.file, 1) : unsetenv("ZUB_FILE_AGENT_LOG");
        c.level ? setenv("ZUB_FILE_AGENT_LOG_LEVEL", c.level, 1)
                : unsetenv("ZUB_FILE_AGENT_LOG_LEVEL");
        if (c.hook) {
            // The capture lives only in this branch, so the other cases are asked with no hook in
            // place.
            LogCapture log;
            EXPECT_EQ(zub_log_taken(c.prio), c.taken);
        } else {
            EXPECT_EQ(zub_log_taken(c.prio), c.taken);
        }
    }
    unsetenv("ZUB_FILE_AGENT_LOG");
    unsetenv("ZUB_FILE_AGENT_LOG_LEVEL");
}

TEST(HostEnv, EachUseReadsTheSettingsAnew) {
    setenv("ZUB_FILE_AGENT_ROOT", "/tmp/one", 1);
    char out[64];
    ASSERT_TRUE(zub_host_path("/data", out, sizeof out));
    EXPECT_STREQ(out, "/tmp/one/data");
    setenv("ZUB_FILE_AGENT_ROOT", "/tmp/two", 1);
    ASSERT_TRUE(zub_host_path("/data", out, sizeof out));
    EXPECT_STREQ(out, "/tmp/two/data");
    // Another thread reads the same settings.
    setenv("ZUB_FILE_AGENT_ROOT", "/tmp/three", 1);
    // The thread writes to the caller's buffer, so it is joined before the buffer is read.
    std::thread([&out] { zub_host_path("/data", out, sizeof out); }).join();
    EXPECT_STREQ(out, "/tmp/three/data");
    unsetenv("ZUB_FILE_AGENT_ROOT");
}

namespace {

std::string root_now() {
    const char* root = zub_host_env().root;
    // A null root is turned into a text of its own, since a std::string must not be built from a
    // null pointer.
    return root != nullptr ? root : "(unset)";
}

// One step of the table below. The steps run in order, and each starts from the environment that
// the one before it left.
struct EnvChange {
    const char* name;
    std::function<void()> change;
    const char* root;  // what a reading right after the change gives
};

}  // namespace

// A reading is kept while the environment's entries stay the same; each
// way of changing the environment between two readings must show at once.
TEST(HostEnv, EveryChangeBetweenTwoReadingsIsSeen) {
    // putenv stores the pointer and makes no copy, so the array has to outlive its entry and is
    // static. A later step changes its last letter in place, which leaves every pointer in the
    // environment as it was: comparing addresses alone would miss it.
    static char put[] = "ZUB_FILE_AGENT_ROOT=/tmp/putA";
    static char own_root[] = "ZUB_FILE_AGENT_ROOT=/tmp/own";
    // Stands in for the whole environment in one step; like the real one, it ends with a null
    // pointer.
    static char* own_env[] = {own_root, nullptr};
    char** saved_environ = nullptr;
    std::vector<std::string> many;
    const EnvChange kChanges[] = {
        {"set", [] { setenv("ZUB_FILE_AGENT_ROOT", "/tmp/a", 1); }, "/tmp/a"},
        {"replaced", [] { setenv("ZUB_FILE_AGENT_ROOT", "/tmp/b", 1); }, "/tmp/b"},
        {"back to a value it had", [] { setenv("ZUB_FILE_AGENT_ROOT", "/tmp/a", 1); }, "/tmp/a"},
        {"another variable added", [] { setenv("ZUB_TEST_OTHER", "1", 1); }, "/tmp/a"},
        {"a variable before it removed",
         [] {
             // The root is removed and set again so that it comes after the other variable;
             // removing that one then moves the root's entry without changing its text.
             unsetenv("ZUB_FILE_AGENT_ROOT");
             setenv("ZUB_FILE_AGENT_ROOT", "/tmp/c", 1);
             unsetenv("ZUB_TEST_OTHER");
         },
         "/tmp/c"},
        {"removed and another added",
         [] {
             // One variable goes and one comes, so the number of entries stays the same and cannot
             // reveal the change.
             unsetenv("ZUB_FILE_AGENT_ROOT");
             setenv("ZUB_TEST_OTHER", "2", 1);
         },
         "(unset)"},
        {"put", [] { putenv(put); }, "/tmp/putA"},
        {"put text changed in place", [] { put[sizeof put - 2] = 'B'; }, "/tmp/putB"},
        {"a new environment",
         [&] {
             // The pointer is saved for the step after this one, which puts the old environment
             // back.
             saved_environ = environ;
             environ = own_env;
         },
         "/tmp/own"},
        {"the old one back", [&] { environ = saved_environ; }, "/tmp/putB"},
        {"more variables than are kept",
         [&] {
             for (int i = 0; i < 200; i++) {
                 // The names are kept for the cleanup after the loop; setenv makes its own copies.
                 many.push_back("ZUB_TEST_MANY_" + std::to_string(i));
                 setenv(many.back().c_str(), "x", 1);
             }
             setenv("ZUB_FILE_AGENT_ROOT", "/tmp/d", 1);
         },
         "/tmp/d"},
        {"and changed there", [] { setenv("ZUB_FILE_AGENT_ROOT", "/tmp/e", 1); }, "/tmp/e"},
    };
    for (const EnvChange& c : kChanges) {
        // Reads once before the change, so that a reading is already held when the environment
        // changes.
        root_now();
        c.change();
        EXPECT_EQ(root_now(), c.root) << c.name;
        // The second reading finds the environment unchanged and must give the same root as the
        // first.
        EXPECT_EQ(root_now(), c.root) << c.name << ", read again";
    }
    // The variables are removed so that tests run later in this process do not see them.
    for (const std::string& name : many) unsetenv(name.c_str());
    unsetenv("ZUB_FILE_AGENT_ROOT");
    unsetenv("ZUB_TEST_OTHER");
    EXPECT_EQ(root_now(), "(unset)");
}

namespace {

// The steady clock is not moved by changes to the wall clock. The cast rounds down, so a count of
// 30 means that at least 30 full milliseconds passed.
std::chrono::milliseconds elapsed_ms(const std::function<void()>& sleep) {
    auto started = std::chrono::steady_clock::now();
    sleep();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 started);
}

}  // namespace

// Only lower bounds: a sleep never ends early, however busy the machine.
// Each one would be shorter with the scale ignored, inverted or read once.
TEST(Sleep, TheScaleMultipliesEverySleepAndIsReadAnewAtEachCall) {
    setenv("ZUB_FILE_AGENT_SLEEP_SCALE", "3", 1);
    // 10000 microseconds times 3 is 30 ms; with the scale ignored the sleep would ask for 10 ms,
    // and with it inverted for about 3.3 ms.
    EXPECT_GE(elapsed_ms([] { zub_usleep(10000); }).count(), 30);
    setenv("ZUB_FILE_AGENT_SLEEP_SCALE", "6", 1);
    // Had the first scale been kept, this sleep would ask for only 30 ms.
    EXPECT_GE(elapsed_ms([] { zub_usleep(10000); }).count(), 60);
    setenv("ZUB_FILE_AGENT_SLEEP_SCALE", "1.2", 1);
    // The scale may be a fraction: 1 second times 1.2 is 1200 ms, where a scale cut to a whole
    // number would ask for 1000.
    EXPECT_GE(elapsed_ms([] { zub_sleep(1); }).count(), 1200);
    unsetenv("ZUB_FILE_AGENT_SLEEP_SCALE");
}
