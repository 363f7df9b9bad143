// Trees on disk, archives in memory and ways to feed them, for the archive
// library's tests.
#pragma once

#include "archive/archive_extractor.hpp"
#include "archive/archive_writer.hpp"
#include "store/staging_folder.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace plix::tree {

// A folder of its own under $TMPDIR, removed with all it holds.
class tempDir {
public:
    tempDir() {
        const char* tmp = std::getenv("TMPDIR");
        path_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/plix-archive-XXXXXX";
        if (!::mkdtemp(path_.data())) ADD_FAILURE() << "mkdtemp " << path_;
    }
    ~tempDir() { client::removeTree(path_.c_str()); }
    tempDir(const tempDir&) = delete;
    tempDir& operator=(const tempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
};

// A folder opened for the calls that take its descriptor, closed with it.
class openFolder {
public:
    explicit openFolder(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd_ < 0) ADD_FAILURE() << "open " << path;
    }
    ~openFolder() {
        if (fd_ >= 0) ::close(fd_);
    }
    openFolder(const openFolder&) = delete;
    openFolder& operator=(const openFolder&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

inline void writeFile(const std::string& path, std::string_view content, mode_t mode = 0644) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::fchmod(fd, mode);
    ::close(fd);
}

inline std::string readFile(const std::string& path) {
    std::string out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "<absent>";
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

inline void makeFolder(const std::string& path, mode_t mode = 0755) {
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    ::chmod(path.c_str(), mode);
}

inline void setTime(const std::string& path, time_t sec, long nsec) {
    const timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

inline std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) return names;
    while (dirent* e = ::readdir(d.get()))
        if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") names.push_back(e->d_name);
    std::sort(names.begin(), names.end());
    return names;
}

// Every entry below root (root itself as "."), described by its kind,
// permission bits, modification time, and content or target.
inline std::map<std::string, std::string> describeTree(const std::string& root, const std::string& name = ".") {
    std::map<std::string, std::string> out;
    std::string path = name == "." ? root : root + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return out;
    std::string d = std::to_string(st.st_mode & 07777) + " t" + std::to_string(st.st_mtim.tv_sec) + "." +
                    std::to_string(st.st_mtim.tv_nsec) + " ";
    if (S_ISREG(st.st_mode)) {
        d = "file " + d + readFile(path);
    } else if (S_ISLNK(st.st_mode)) {
        char target[4096];
        ssize_t n = ::readlink(path.c_str(), target, sizeof target);
        d = "link " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);  // a link's own mode means nothing
    } else if (S_ISDIR(st.st_mode)) {
        d = "folder " + d;
        for (const std::string& child : namesIn(path))
            out.merge(describeTree(root, name == "." ? child : name + "/" + child));
    } else {
        d = "other " + d;
    }
    out[name] = d;
    return out;
}

// What describeTree gives for each of names in dir, under its name.
inline std::map<std::string, std::string> describeAll(const tempDir& dir, const std::vector<std::string>& names) {
    std::map<std::string, std::string> all;
    for (const std::string& name : names) {
        for (auto& [path, d] : describeTree(dir / name)) all[name + "/" + path] = d;
    }
    return all;
}

// Runs body in a child process and returns what it reports: what a child
// that changes its user, umask or mounts may find, told to the test. The
// child's report is cut at 64 KiB; "child failed" when it gave none.
inline std::string reportFromChild(const std::function<std::string()>& body) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return "no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        const std::string report = body();
        const bool told = ::write(pipeFds[1], report.data(), report.size()) == static_cast<ssize_t>(report.size());
        ::_exit(told ? 0 : 1);
    }
    ::close(pipeFds[1]);
    std::string report;
    char buf[4096];
    for (ssize_t n; report.size() < 65536 && (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;)
        report.append(buf, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "child failed: " + report;
    return report;
}

// The same, with a tmpfs of 1 MiB mounted on dir that only the child sees:
// a small disk to fill. Needs root, as CI has.
inline std::string reportOnSmallDisk(const std::string& dir, const std::function<std::string()>& body) {
    return reportFromChild([&]() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") != 0)
            return "cannot mount a tmpfs: " + std::to_string(errno);
        return body();
    });
}

// The uid of nobody, a user who owns nothing here.
inline constexpr uid_t nobody = 65534;

inline std::string patterned(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
    return s;
}

// A tree with what a round trip must keep: nested and empty folders, modes,
// times, links within it (also up and dangling), awkward names, empty and
// multi-block files.
// Its top-level paths: a folder and a lone file.
inline std::vector<std::string> makeSampleTree(const tempDir& src) {
    std::string top = src / "photos";
    makeFolder(top, 0750);
    writeFile(top + "/a.txt", "hello\n");
    writeFile(top + "/run.sh", "#!/bin/sh\necho hi\n", 0755);
    writeFile(top + "/zero", "");
    writeFile(top + "/big.bin", patterned(3 * client::archiveBlock + 12345), 0600);
    writeFile(top + "/with space \xc3\xa9t\xc3\xa9.txt", "accents\n");
    writeFile(top + "/bytes \xff\xfe", "not UTF-8\n");
    writeFile(top + "/new\nline", "a newline in the name\n");
    makeFolder(top + "/empty", 0700);
    std::string deep = top + "/deep";
    makeFolder(deep);
    for (int i = 0; i < 6; ++i) makeFolder(deep += "/" + std::to_string(i));
    writeFile(deep + "/leaf", "deep\n", 0444);
    EXPECT_EQ(::symlink("a.txt", (top + "/link-in").c_str()), 0);
    EXPECT_EQ(::symlink("../../a.txt", (top + "/deep/0/link-up").c_str()), 0);
    EXPECT_EQ(::symlink("missing", (top + "/dangling").c_str()), 0);
    writeFile(src / "note.txt", "a lone file\n", 0640);
    // Times last, deepest first, so that nothing touches them after.
    std::map<std::string, std::string> all = describeTree(src.path());
    long n = 0;
    for (auto it = all.rbegin(); it != all.rend(); ++it)
        if (it->first != ".") setTime(src / it->first, 1600000000 + 1000 * ++n, 123456789);
    return {top, src / "note.txt"};
}

// What the sink was given, and the sizes of its pieces.
struct sinkRecord {
    std::string bytes;
    std::vector<std::size_t> pieces;
};

inline client::archiveSink recordingSink(sinkRecord& record) {
    return [&record](std::string_view piece) {
        record.bytes += piece;
        record.pieces.push_back(piece.size());
        return true;
    };
}

inline const client::archiveProgress ignoreProgress = [](const std::string&, std::uint64_t) {};

// Hands data out in pieces of chunk bytes, then nothing.
inline client::archiveSource chunkedSource(std::string_view data, std::size_t chunk) {
    auto at = std::make_shared<std::size_t>(0);
    return [data, chunk, at]() {
        std::string_view piece = data.substr(std::min(*at, data.size()), chunk);
        *at += piece.size();
        return piece;
    };
}

// One entry of an archive that a test builds by hand, as a hostile sender would.
struct rawEntry {
    rawEntry(std::string n, mode_t t = AE_IFREG, mode_t p = 0644, std::string c = {})
        : name(std::move(n)), type(t), perm(p), content(std::move(c)) {}

    std::string name;
    mode_t type;
    mode_t perm;
    std::string content;
    std::string symlink;  // the target of a symbolic link
    std::string hardlink;  // the name a hard link points to
    dev_t rdev = 0;
    uid_t uid = 0;
};

inline std::string tarOf(const std::vector<rawEntry>& entries) {
    std::string out;
    std::unique_ptr<archive, int (*)(archive*)> a(archive_write_new(), archive_write_free);
    archive_write_set_format_pax_restricted(a.get());
    archive_write_set_bytes_in_last_block(a.get(), 1);
    archive_write_open2(
        a.get(), &out, nullptr,
        [](archive*, void* to, const void* data, size_t n) -> la_ssize_t {
            static_cast<std::string*>(to)->append(static_cast<const char*>(data), n);
            return static_cast<la_ssize_t>(n);
        },
        nullptr, nullptr);
    for (const rawEntry& r : entries) {
        std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(), archive_entry_free);
        archive_entry_copy_pathname(e.get(), r.name.c_str());
        archive_entry_set_filetype(e.get(), r.type);
        archive_entry_set_perm(e.get(), r.perm);
        archive_entry_set_uid(e.get(), r.uid);
        archive_entry_set_mtime(e.get(), 1600000000, 0);
        if (!r.symlink.empty()) archive_entry_copy_symlink(e.get(), r.symlink.c_str());
        if (!r.hardlink.empty()) archive_entry_copy_hardlink(e.get(), r.hardlink.c_str());
        if (r.rdev) archive_entry_set_rdev(e.get(), r.rdev);
        archive_entry_set_size(e.get(), static_cast<la_int64_t>(r.content.size()));
        EXPECT_EQ(archive_write_header(a.get(), e.get()), ARCHIVE_OK) << archive_error_string(a.get());
        if (!r.content.empty()) archive_write_data(a.get(), r.content.data(), r.content.size());
    }
    archive_write_close(a.get());
    return out;
}

// The archive of a plan, written in one go.
inline std::string archiveOf(const client::archivePlan& plan) {
    sinkRecord record;
    client::archiveWriteOutcome out = client::writeArchive(plan, recordingSink(record), ignoreProgress);
    EXPECT_EQ(out.failed, client::archiveWriteOutcome::fault::none) << out.error;
    return record.bytes;
}

// The bytes this process has read so far (rchar in /proc/self/io), reading
// that file included: what a step that must not read its files may read is
// measured around it.
inline std::uint64_t bytesReadSoFar() {
    std::string io = readFile("/proc/self/io");
    const std::size_t at = io.find("rchar: ");
    EXPECT_NE(at, std::string::npos) << io;
    return at == std::string::npos ? 0 : std::stoull(io.substr(at + 7));
}

// A file of size bytes that holds data only at its start and its end.
inline void makeSparseFile(const std::string& path, off_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(::pwrite(fd, "tail", 4, size - 4), 4);
    ::close(fd);
}

// Files, one of exactly a block, a file with holes, a link and an empty folder.
inline std::vector<std::string> makeResumableTree(const tempDir& src) {
    std::string top = src / "box";
    makeFolder(top);
    writeFile(top + "/a.txt", "hello\n");
    writeFile(top + "/block", patterned(client::archiveBlock));
    // Larger than a file written behind, whose cut content is made again.
    writeFile(top + "/big", patterned(client::fileWriters::maxFileBytes + 3 * client::archiveBlock + 777));
    makeFolder(top + "/empty");
    EXPECT_EQ(::symlink("a.txt", (top + "/link").c_str()), 0);
    makeSparseFile(top + "/sparse", 8 << 20);
    writeFile(src / "z.txt", "last\n");
    return {top, src / "z.txt"};
}

}  // namespace plix::tree
