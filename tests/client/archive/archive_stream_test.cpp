// The archive as the transfer will move it: the manifest, then the archive,
// over a real loopback connection read in odd pieces; the staging folder
// removed when a signal ends the receiver, and no mix of old and new names
// when it comes while they are moved into place; unreadable entries refused
// before anything is sent.
#include "archive/archive_manifest.hpp"
#include "archive/archive_plan.hpp"
#include "archive_fixture.hpp"
#include "store/move_into_place.hpp"
#include "support/wire.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

// Every rename and link in this test program goes through these, which do the
// system's own unless a test asks for a fault.
namespace {

struct {
    int signalAfterExchange = 0;  // raised once the first exchange is done
    bool noReplaceUnsupported = false;  // RENAME_NOREPLACE fails with EINVAL
    std::string appears;  // a file made just before the next rename or link
} faults;

void makeWhatAppears() {
    if (faults.appears.empty()) return;
    int fd = ::open(faults.appears.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
        if (::write(fd, "theirs", 6) != 6) ::unlink(faults.appears.c_str());
        ::close(fd);
    }
    faults.appears.clear();
}

}  // namespace

extern "C" int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) noexcept {
    if ((flags & RENAME_NOREPLACE) && faults.noReplaceUnsupported) return (errno = EINVAL), -1;
    int r = static_cast<int>(::syscall(SYS_renameat2, fromDir, from, toDir, to, flags));
    if (r == 0 && (flags & RENAME_EXCHANGE) && faults.signalAfterExchange)
        ::raise(std::exchange(faults.signalAfterExchange, 0));
    return r;
}

extern "C" int renameat(int fromDir, const char* from, int toDir, const char* to) noexcept {
    makeWhatAppears();
    return static_cast<int>(::syscall(SYS_renameat2, fromDir, from, toDir, to, 0));
}

extern "C" int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) noexcept {
    makeWhatAppears();
    return static_cast<int>(::syscall(SYS_linkat, fromDir, from, toDir, to, flags));
}

namespace plix::client {
namespace {

using test::sendAll;
using tree::tempDir;

// A connected pair of loopback TCP sockets, each with a 20 s limit on a wait.
struct loopbackPair {
    loopbackPair() {
        int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listener, 1), 0);
        EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        sender = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::connect(sender, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        receiver = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
        timeval limit{20, 0};
        for (int fd : {sender, receiver}) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        for (int fd : {sender, receiver}) ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    ~loopbackPair() {
        ::close(sender);
        ::close(receiver);
    }
    int sender = -1, receiver = -1;
};

// Reads fd in pieces of at most chunk bytes: exactly n bytes, or what
// comes until the end.
class socketSource {
public:
    socketSource(int fd, std::size_t chunk) : fd_(fd), buffer_(chunk) {}
    std::string_view next(std::size_t most) {
        ssize_t n = ::recv(fd_, buffer_.data(), std::min(most, buffer_.size()), 0);
        return n > 0 ? std::string_view(buffer_.data(), static_cast<std::size_t>(n)) : std::string_view();
    }
    std::string exactly(std::size_t n) {
        std::string out;
        while (out.size() < n) {
            std::string_view piece = next(n - out.size());
            if (piece.empty()) break;
            out += piece;
        }
        return out;
    }

private:
    int fd_;
    std::vector<char> buffer_;
};

TEST(archiveOverLoopback, manifestThenArchiveThenCommit) {
    tempDir src, dst;
    std::vector<std::string> paths = tree::makeSampleTree(src);
    tree::writeFile(dst / "note.txt", "already here");
    loopbackPair pair;
    std::thread sender([&] {
        planOutcome planned = planArchive(paths);
        std::string manifest = encodeManifest(manifestOf(planned.plan));
        std::string length = {static_cast<char>(manifest.size() >> 8), static_cast<char>(manifest.size())};
        ASSERT_TRUE(sendAll(pair.sender, length + manifest));
        archiveWriteOutcome out = writeArchive(
            planned.plan, [&](std::string_view piece) { return sendAll(pair.sender, piece); }, tree::ignoreProgress);
        EXPECT_EQ(out.failed, archiveWriteOutcome::fault::none) << out.error;
        ::shutdown(pair.sender, SHUT_WR);
    });
    socketSource in(pair.receiver, 3001);
    std::string length = in.exactly(2);
    ASSERT_EQ(length.size(), 2u);
    std::optional<archiveManifest> manifest =
        decodeManifest(in.exactly(static_cast<unsigned char>(length[0]) << 8 | static_cast<unsigned char>(length[1])));
    ASSERT_TRUE(manifest);
    archiveExtractor x(dst.path(), *manifest);
    EXPECT_EQ(x.clashes(), std::vector<std::string>{"note.txt"});
    EXPECT_TRUE(x.extract([&] { return in.next(3001); })) << x.error();
    sender.join();
    EXPECT_FALSE(x.commit(false));  // asked, and told not to replace
    ASSERT_TRUE(x.commit(true)) << x.error();
    EXPECT_EQ(tree::describeTree(dst / "photos"), tree::describeTree(src / "photos"));
    EXPECT_EQ(tree::readFile(dst / "note.txt"), tree::readFile(src / "note.txt"));
    EXPECT_EQ(tree::namesIn(dst.path()), (std::vector<std::string>{"note.txt", "photos"}));
}

// Waits at most 20 s for child to end; its wait status, or -1.
int waitChild(pid_t child) {
    int status = 0;
    for (int i = 0; i < 2000; ++i) {
        if (::waitpid(child, &status, WNOHANG) == child) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return -1;
}

TEST(archiveExtractor, signalRemovesStagingFolder) {
    tempDir dst;
    std::vector<tree::rawEntry> entries = {{"top", AE_IFDIR, 0555}, {"top/a", AE_IFREG, 0444, tree::patterned(100000)}};
    std::string tar = tree::tarOf(entries);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        archiveExtractor x(dst.path(), {{"top"}, 100000, 2});
        std::size_t at = 0;
        x.extract([&] {
            if (at > tar.size() / 2) ::raise(SIGTERM);
            std::string_view piece = std::string_view(tar).substr(at, 1000);
            at += piece.size();
            return piece;
        });
        ::_exit(0);
    }
    int status = waitChild(child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_EQ(tree::namesIn(dst.path()), std::vector<std::string>{});
}

// A signal after the first name is exchanged for the old one waits until every
// name is in place: no mix of old names and new.
TEST(archiveExtractor, signalWhileMovingIntoPlaceLeavesNoMix) {
    tempDir dst;
    tree::makeFolder(dst / "a");
    tree::writeFile(dst / "a/old", "old");
    tree::writeFile(dst / "b", "old");
    std::string tar =
        tree::tarOf({{"a", AE_IFDIR, 0755}, {"a/new", AE_IFREG, 0644, "new"}, {"b", AE_IFREG, 0644, "new"}});
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        archiveExtractor x(dst.path(), {{"a", "b"}, 6, 3});
        if (!x.extract(tree::chunkedSource(tar, tar.size()))) ::_exit(2);
        faults.signalAfterExchange = SIGTERM;
        x.commit(true);
        ::_exit(0);
    }
    int status = waitChild(child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_EQ(tree::namesIn(dst.path()), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(tree::namesIn(dst / "a"), std::vector<std::string>{"new"});
    EXPECT_EQ(tree::readFile(dst / "b"), "new");
}

// Without RENAME_NOREPLACE, a name made just before a file would be renamed
// to it stays.
TEST(renameNoReplace, withoutNoReplaceAFileReplacesNoNameThatAppears) {
    tempDir from, to;
    tree::writeFile(from / "f", "mine");
    tree::makeFolder(from / "d");
    faults.noReplaceUnsupported = true;
    faults.appears = to / "f";
    errno = 0;
    EXPECT_FALSE(renameNoReplace(AT_FDCWD, (from / "f").c_str(), AT_FDCWD, (to / "f").c_str()));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(tree::readFile(to / "f"), "theirs");
    EXPECT_TRUE(renameNoReplace(AT_FDCWD, (from / "f").c_str(), AT_FDCWD, (to / "g").c_str()));
    EXPECT_TRUE(renameNoReplace(AT_FDCWD, (from / "d").c_str(), AT_FDCWD, (to / "d").c_str()));
    faults = {};
    EXPECT_EQ(tree::namesIn(from.path()), std::vector<std::string>{});
    EXPECT_EQ(tree::namesIn(to.path()), (std::vector<std::string>{"d", "f", "g"}));
    EXPECT_EQ(tree::readFile(to / "g"), "mine");
}

// Run as another user than root, whom no permission stops.
TEST(archivePlan, unreadableEntryIsNamedBeforeAnythingIsSent) {
    struct row {
        const char* name;
        mode_t type;
    };
    for (row r : {row{"closed", S_IFDIR}, row{"secret", S_IFREG}}) {
        SCOPED_TRACE(r.name);
        tempDir src;
        ::chmod(src.path().c_str(), 0755);
        tree::makeFolder(src / "top");
        tree::writeFile(src / "top/ok", "fine");
        std::string path = src / "top/" + r.name;
        if (r.type == S_IFDIR) {
            tree::makeFolder(path, 0);
        } else {
            tree::writeFile(path, "hidden", 0);
        }
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
            std::string error = planArchive({src / "top"}).error;
            ::_exit(::write(out[1], error.data(), error.size()) == static_cast<ssize_t>(error.size()) ? 0 : 3);
        }
        ::close(out[1]);
        char buf[4096];
        ssize_t n = ::read(out[0], buf, sizeof buf);
        ::close(out[0]);
        EXPECT_EQ(waitChild(child), 0);
        EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0),
                  "plix: cannot open " + path + ": permission denied");
    }
}

}  // namespace
}  // namespace plix::client
