#include "archive/archive_writer.hpp"

#include "messages/sys_message.hpp"
#include "report/client_texts.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

namespace plix::client {
namespace {

using archivePtr = std::unique_ptr<archive, int (*)(archive*)>;
using entryPtr = std::unique_ptr<archive_entry, void (*)(archive_entry*)>;

class fileReader {
public:
    ~fileReader() {
        if (fd_ >= 0) ::close(fd_);
    }
    int open(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        return fd_;
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// A stretch of a file that holds data; what lies between two is a hole.
struct dataRegion {
    la_int64_t offset, length;
};

// An entry's header: its name, type, permissions, time to the nanosecond,
// owners, a link's target, its size and, for a file with holes, its data regions.
entryPtr headerOf(const planEntry& entry, const std::vector<dataRegion>& regions) {
    entryPtr e(archive_entry_new(), archive_entry_free);
    archive_entry_copy_pathname(e.get(), entry.name.c_str());
    archive_entry_set_filetype(e.get(), entry.kind == entryKind::file     ? AE_IFREG
                                        : entry.kind == entryKind::folder ? AE_IFDIR
                                                                          : AE_IFLNK);
    archive_entry_set_perm(e.get(), entry.mode);
    archive_entry_set_mtime(e.get(), entry.mtime.tv_sec, entry.mtime.tv_nsec);
    archive_entry_set_uid(e.get(), entry.uid);
    archive_entry_set_gid(e.get(), entry.gid);
    if (entry.kind == entryKind::symlink) archive_entry_copy_symlink(e.get(), entry.target.c_str());
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(entry.size));
    for (const dataRegion& r : regions) archive_entry_sparse_add_entry(e.get(), r.offset, r.length);
    return e;
}

class writer {
public:
    writer(const archiveSink& sink, const archiveProgress& progress)
        : sink_(sink), progress_(progress), buffer_(new char[archiveBlock]) {}

    archiveWriteOutcome write(const archivePlan& plan) {
        archivePtr a(archive_write_new(), archive_write_free);
        if (!a) return libraryFault(nullptr);
        a_ = a.get();
        if (!openIntoSink()) return libraryFault(a_);
        for (const planEntry& entry : plan.entries)
            if (!writeEntry(entry)) return failed();
        if (archive_write_close(a_) != ARCHIVE_OK) return libraryFault(a_);
        return sinkFailed_ ? sinkFault() : archiveWriteOutcome{};
    }

private:
    // A pax archive in blocks of archiveBlock bytes, the last one as short as
    // its content, each handed to the sink.
    bool openIntoSink() {
        return archive_write_set_format_pax(a_) == ARCHIVE_OK &&
               archive_write_set_bytes_per_block(a_, static_cast<int>(archiveBlock)) == ARCHIVE_OK &&
               archive_write_set_bytes_in_last_block(a_, 1) == ARCHIVE_OK &&
               archive_write_open2(a_, this, nullptr, toSink, nullptr, nullptr) == ARCHIVE_OK;
    }

    // Never fails in libarchive's eyes: an archive it takes for failed is
    // freed without its buffers. After a fault the rest goes nowhere.
    static la_ssize_t toSink(archive*, void* self, const void* data, size_t n) {
        auto* w = static_cast<writer*>(self);
        if (!w->discard_ && !w->sink_(std::string_view(static_cast<const char*>(data), n)))
            w->sinkFailed_ = w->discard_ = true;
        return static_cast<la_ssize_t>(n);
    }

    bool writeEntry(const planEntry& entry) {
        fileReader file;
        std::vector<dataRegion> regions;
        if (entry.kind == entryKind::file && (!openUnchanged(file, entry) || !mapRegions(file, entry, regions)))
            return false;
        entryPtr e = headerOf(entry, regions);
        // A name that is not UTF-8 is a warning: its entry alone is marked
        // hdrcharset=BINARY and keeps its bytes.
        if (archive_write_header(a_, e.get()) < ARCHIVE_WARN || sinkFailed_) return library();
        return entry.kind != entryKind::file || copyContent(file.fd(), entry, regions);
    }

    // Opens a planned file, which must still be a regular file of the
    // planned size: its header promises that size.
    bool openUnchanged(fileReader& file, const planEntry& entry) {
        struct stat st {};
        if (file.open(entry.source) < 0 || ::fstat(file.fd(), &st) != 0) return input(texts::openInput, entry, errno);
        return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == entry.size ? true : changed(entry);
    }

    // A file with holes is sent as its data regions, which the archive lists;
    // the regions of a file without holes are left empty.
    bool mapRegions(const fileReader& file, const planEntry& entry, std::vector<dataRegion>& regions) {
        struct stat st {};
        if (::fstat(file.fd(), &st) != 0) return input(texts::readInput, entry, errno);
        auto size = static_cast<off_t>(entry.size);
        if (static_cast<std::uint64_t>(st.st_blocks) * 512 >= entry.size) return true;
        for (off_t at = 0; at < size;) {
            off_t data = ::lseek(file.fd(), at, SEEK_DATA);
            if (data < 0 && errno == ENXIO) break;
            off_t hole = data < 0 ? -1 : ::lseek(file.fd(), data, SEEK_HOLE);
            // A file system that cannot say: the file is sent whole.
            if (hole < 0 && (errno == EINVAL || errno == EOPNOTSUPP)) return regions.clear(), true;
            if (hole < 0) return input(texts::readInput, entry, errno);
            hole = std::min(hole, size);
            if (hole > data) regions.push_back({data, hole - data});
            at = hole;
        }
        // Where the file ends in a hole, an empty region marks its end.
        if (regions.empty() || regions.back().offset + regions.back().length < size) regions.push_back({size, 0});
        return true;
    }

    // Reads the file once, in blocks, but for the holes between its regions,
    // whose zeros the archive leaves out.
    bool copyContent(int fd, const planEntry& entry, const std::vector<dataRegion>& regions) {
        std::uint64_t at = 0;
        for (const dataRegion& r : regions) {
            if (!copyZeros(entry, static_cast<std::uint64_t>(r.offset) - at)) return false;
            at = static_cast<std::uint64_t>(r.offset);
            if (!copyBytes(fd, entry, at, static_cast<std::uint64_t>(r.length))) return false;
            at += static_cast<std::uint64_t>(r.length);
        }
        if (regions.empty() && !copyBytes(fd, entry, 0, entry.size)) return false;
        ssize_t more;
        while ((more = ::pread(fd, buffer_.get(), 1, static_cast<off_t>(entry.size))) < 0 && errno == EINTR) {
        }
        if (more < 0) return input(texts::readInput, entry, errno);
        return more == 0 ? true : changed(entry);
    }

    bool copyBytes(int fd, const planEntry& entry, std::uint64_t at, std::uint64_t count) {
        while (count > 0) {
            std::size_t want = count < archiveBlock ? static_cast<std::size_t>(count) : archiveBlock;
            ssize_t n = ::pread(fd, buffer_.get(), want, static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return input(texts::readInput, entry, errno);
            if (n == 0) return changed(entry);
            if (!put(entry, buffer_.get(), static_cast<std::size_t>(n))) return false;
            at += static_cast<std::uint64_t>(n);
            count -= static_cast<std::uint64_t>(n);
        }
        return true;
    }

    bool copyZeros(const planEntry& entry, std::uint64_t count) {
        static const char zeros[archiveBlock] = {};
        while (count > 0) {
            std::size_t n = count < archiveBlock ? static_cast<std::size_t>(count) : archiveBlock;
            if (!put(entry, zeros, n)) return false;
            count -= n;
        }
        return true;
    }

    bool put(const planEntry& entry, const char* data, std::size_t n) {
        if (archive_write_data(a_, data, n) != static_cast<la_ssize_t>(n) || sinkFailed_) return library();
        sent_ += n;
        progress_(entry.name, sent_);
        return true;
    }

    bool input(const char* format, const planEntry& entry, int err) {
        outcome_ = {archiveWriteOutcome::fault::input, texts::fill(format, entry.source, sysMessage(err))};
        return false;
    }
    bool changed(const planEntry& entry) {
        outcome_ = {archiveWriteOutcome::fault::input, texts::fill(texts::inputChanged, entry.source)};
        return false;
    }
    bool library() {
        outcome_ = sinkFailed_ ? sinkFault() : libraryFault(a_);
        return false;
    }
    static archiveWriteOutcome sinkFault() { return {archiveWriteOutcome::fault::sink, ""}; }
    static archiveWriteOutcome libraryFault(archive* a) {
        const char* why = a ? archive_error_string(a) : nullptr;
        return {archiveWriteOutcome::fault::input, texts::fill(texts::archiveFailed, why ? why : sysMessage(ENOMEM))};
    }

    // Ends the archive into nowhere: the sink never gets its end.
    archiveWriteOutcome failed() {
        discard_ = true;
        archive_write_close(a_);
        return sinkFailed_ ? sinkFault() : outcome_;
    }

    const archiveSink& sink_;
    const archiveProgress& progress_;
    std::unique_ptr<char[]> buffer_;
    archive* a_ = nullptr;
    bool sinkFailed_ = false;
    bool discard_ = false;
    std::uint64_t sent_ = 0;
    archiveWriteOutcome outcome_;
};

// Names are bytes, most often UTF-8: while the archive is written, this
// thread's names are taken for UTF-8 whatever the locale, so that only an
// entry whose name is not UTF-8 needs the hdrcharset=BINARY that GNU tar
// warns of. Without C.UTF-8, the locale stays as it is.
class utf8Names {
public:
    utf8Names() : utf8_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr)) {
        if (utf8_) previous_ = ::uselocale(utf8_);
    }
    ~utf8Names() {
        if (!utf8_) return;
        ::uselocale(previous_);
        ::freelocale(utf8_);
    }
    utf8Names(const utf8Names&) = delete;
    utf8Names& operator=(const utf8Names&) = delete;

private:
    locale_t utf8_;
    locale_t previous_ = nullptr;
};

}  // namespace

archiveWriteOutcome writeArchive(const archivePlan& plan, const archiveSink& sink, const archiveProgress& progress) {
    utf8Names names;
    return writer(sink, progress).write(plan);
}

}  // namespace plix::client
