#include "archive/archive_writer.hpp"

#include "archive/read_ahead.hpp"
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

// Where the archive's bytes go: those from the stream offset `from` on, to
// the sink in pieces of archiveBlock; those before it nowhere. Libarchive
// hands each byte over as soon as it is written (it blocks nothing itself),
// so that at() is always the offset of the next byte it writes.
class skippingSink {
public:
    skippingSink(const archiveSink& sink, std::uint64_t from) : sink_(sink), from_(from) {
        piece_.reserve(archiveBlock);
    }

    std::uint64_t at() const { return at_; }
    bool failed() const { return failed_; }
    bool skipping() const { return at_ < from_; }
    // How many of the next count bytes go nowhere.
    std::uint64_t skipped(std::uint64_t count) const { return at_ >= from_ ? 0 : std::min(count, from_ - at_); }

    void take(const char* data, std::size_t n) {
        const auto before = static_cast<std::size_t>(skipped(n));
        at_ += n;
        if (discard_) return;
        for (std::size_t i = before; i < n;) {
            const std::size_t room = std::min(archiveBlock - piece_.size(), n - i);
            piece_.append(data + i, room);
            i += room;
            if (piece_.size() == archiveBlock && !flush()) return;
        }
    }
    // The last piece, as short as what is left.
    bool finish() { return discard_ || piece_.empty() || flush(); }
    // After a fault the rest goes nowhere.
    void discard() { discard_ = true; }

private:
    bool flush() {
        if (!sink_(piece_)) failed_ = discard_ = true;
        piece_.clear();
        return !failed_;
    }

    const archiveSink& sink_;
    const std::uint64_t from_;
    std::uint64_t at_ = 0;
    std::string piece_;
    bool failed_ = false;
    bool discard_ = false;
};

class writer {
public:
    writer(const archivePlan& plan, const archiveSink& sink, const archiveProgress& progress, std::uint64_t from)
        : plan_(plan), files_(plan), out_(sink, from), progress_(progress), buffer_(new char[archiveBlock]) {}

    // Writes the entries of plan, or, with stopAt, only those before it.
    archiveWriteOutcome write(std::size_t stopAt = SIZE_MAX) {
        archivePtr a(archive_write_new(), archive_write_free);
        if (!a) return libraryFault(nullptr);
        a_ = a.get();
        if (!openIntoSink()) return libraryFault(a_);
        for (std::size_t i = 0; i < plan_.entries.size() && i < stopAt; ++i)
            if (!writeEntry(i)) return failed();
        if (stopAt <= plan_.entries.size()) {
            reached_ = out_.at();
            return failed(), archiveWriteOutcome{};
        }
        if (reported_ != sent_) report(plan_.entries.back().name);  // all of it was before the stream's start
        if (archive_write_close(a_) != ARCHIVE_OK) return libraryFault(a_);
        return out_.finish() && !out_.failed() ? archiveWriteOutcome{} : sinkFault();
    }

    // The stream offset at which the entry write stopped at begins.
    std::uint64_t reached() const { return reached_; }

private:
    // A pax archive, its bytes handed over as they are written, and no
    // padding after its end.
    bool openIntoSink() {
        return archive_write_set_format_pax(a_) == ARCHIVE_OK &&
               archive_write_set_bytes_per_block(a_, 0) == ARCHIVE_OK &&
               archive_write_open2(a_, this, nullptr, toSink, nullptr, nullptr) == ARCHIVE_OK;
    }

    // Never fails in libarchive's eyes: an archive it takes for failed is
    // freed without its buffers.
    static la_ssize_t toSink(archive*, void* self, const void* data, size_t n) {
        static_cast<writer*>(self)->out_.take(static_cast<const char*>(data), n);
        return static_cast<la_ssize_t>(n);
    }

    bool writeEntry(std::size_t index) {
        const planEntry& entry = plan_.entries[index];
        openedFile file;
        std::vector<dataRegion> regions;
        if (entry.kind == entryKind::file) file = files_.take(index, !out_.skipping());
        if (entry.kind == entryKind::file && (!unchanged(file, entry) || !mapRegions(file, entry, regions)))
            return false;
        entryPtr e = headerOf(entry, regions);
        // A name that is not UTF-8 is a warning: its entry alone is marked
        // hdrcharset=BINARY and keeps its bytes.
        if (archive_write_header(a_, e.get()) < ARCHIVE_WARN || out_.failed()) return library();
        // The map of a file with holes goes with its first write: after it,
        // the file's bytes are the next in the stream.
        if (entry.kind == entryKind::file &&
            (archive_write_data(a_, buffer_.get(), 0) < 0 || out_.failed() || !copyContent(file.fd(), entry, regions)))
            return false;
        // Its padding now, not with the next header: the next entry begins
        // where the stream is.
        return archive_write_finish_entry(a_) == ARCHIVE_OK && !out_.failed() ? true : library();
    }

    // Opens a planned file, which must still be a regular file of the
    // planned size: its header promises that size.
    bool unchanged(const openedFile& file, const planEntry& entry) {
        if (file.error() != 0) return input(texts::openInput, entry, file.error());
        const struct stat& st = file.stat();
        return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == entry.size ? true : changed(entry);
    }

    // A file with holes is sent as its data regions, which the archive lists;
    // the regions of a file without holes are left empty.
    bool mapRegions(const openedFile& file, const planEntry& entry, std::vector<dataRegion>& regions) {
        const struct stat& st = file.stat();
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
    // whose zeros the archive leaves out; then whether it grew meanwhile.
    bool copyContent(int fd, const planEntry& entry, const std::vector<dataRegion>& regions) {
        endSeen_ = false;
        std::uint64_t at = 0;
        for (const dataRegion& r : regions) {
            if (!copyZeros(entry, static_cast<std::uint64_t>(r.offset) - at)) return false;
            at = static_cast<std::uint64_t>(r.offset);
            if (!copyBytes(fd, entry, at, static_cast<std::uint64_t>(r.length))) return false;
            at += static_cast<std::uint64_t>(r.length);
        }
        if (regions.empty() && !copyBytes(fd, entry, 0, entry.size)) return false;
        if (endSeen_) return true;
        ssize_t more;
        while ((more = ::pread(fd, buffer_.get(), 1, static_cast<off_t>(entry.size))) < 0 && errno == EINTR) {
        }
        if (more < 0) return input(texts::readInput, entry, errno);
        return more == 0 ? true : changed(entry);
    }

    // Bytes that land before the stream's start are not read: zeros stand
    // for them, and go nowhere.
    bool copyBytes(int fd, const planEntry& entry, std::uint64_t at, std::uint64_t count) {
        const std::uint64_t skipped = out_.skipped(count);
        if (!copyZeros(entry, skipped)) return false;
        at += skipped;
        count -= skipped;
        const bool toTheEnd = at + count == entry.size;
        while (count > 0) {
            std::size_t want = count < archiveBlock ? static_cast<std::size_t>(count) : archiveBlock;
            // The last read asks for a byte more: one there says the file
            // grew, one short of it that it ends where planned, and no read
            // of its own is needed to tell.
            const bool probe = toTheEnd && want == count && want < archiveBlock;
            ssize_t n = ::pread(fd, buffer_.get(), want + (probe ? 1 : 0), static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return input(texts::readInput, entry, errno);
            if (n == 0) return changed(entry);
            if (probe && static_cast<std::size_t>(n) > want) return changed(entry);
            if (probe && static_cast<std::size_t>(n) == want) endSeen_ = true;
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
        if (archive_write_data(a_, data, n) != static_cast<la_ssize_t>(n) || out_.failed()) return library();
        sent_ += n;
        // Nothing of what is skipped is shown: the meter starts where the
        // stream does, with all before it counted.
        if (!out_.skipping()) report(entry.name);
        return true;
    }

    void report(const std::string& name) {
        progress_(name, sent_);
        reported_ = sent_;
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
        outcome_ = out_.failed() ? sinkFault() : libraryFault(a_);
        return false;
    }
    static archiveWriteOutcome sinkFault() { return {archiveWriteOutcome::fault::sink, ""}; }
    static archiveWriteOutcome libraryFault(archive* a) {
        const char* why = a ? archive_error_string(a) : nullptr;
        return {archiveWriteOutcome::fault::input, texts::fill(texts::archiveFailed, why ? why : sysMessage(ENOMEM))};
    }

    // Ends the archive into nowhere: the sink never gets its end.
    archiveWriteOutcome failed() {
        out_.discard();
        archive_write_close(a_);
        return out_.failed() ? sinkFault() : outcome_;
    }

    const archivePlan& plan_;
    readAhead files_;
    skippingSink out_;
    const archiveProgress& progress_;
    std::unique_ptr<char[]> buffer_;
    archive* a_ = nullptr;
    std::uint64_t sent_ = 0, reported_ = 0;
    std::uint64_t reached_ = 0;
    bool endSeen_ = false;  // whether the file's last read found its end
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

archiveWriteOutcome writeArchive(const archivePlan& plan, const archiveSink& sink, const archiveProgress& progress,
                                 std::uint64_t from) {
    utf8Names names;
    return writer(plan, sink, progress, from).write();
}

archiveOffsetOutcome archiveOffsetOf(const archivePlan& plan, std::size_t entryIndex) {
    utf8Names names;
    const archiveSink nowhere = [](std::string_view) { return true; };
    const archiveProgress unseen = [](const std::string&, std::uint64_t) {};
    writer w(plan, nowhere, unseen, UINT64_MAX);
    archiveOffsetOutcome out{0, w.write(std::min(entryIndex, plan.entries.size()))};
    out.offset = w.reached();
    return out;
}

}  // namespace plix::client
