/*
 * Keeps a part file and its journal in step, so that the journaled offset does not run ahead of
 * the synced bytes. The stream's bytes go in through fd(), and reached() is told how far they
 * came. open() picks the offset to go on from, and journal() records each new one.
 */
#include "store/part_file.hpp"

#include "messages/sys_message.hpp"
#include "report/client_texts.hpp"
#include "report/progress.hpp"
#include "store/atomic_file.hpp"
#include "store/receive_output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <utility>

namespace plix::client {
namespace {

constexpr std::size_t maxJournalBytes = 4096;

struct journalLines {
    std::string transfer;
    std::uint64_t offset = 0;
};

// A journal that cannot be opened gives an empty id and offset 0, from which open() starts the
// part file empty.
journalLines readJournal(const std::string& journal) {
    journalLines out;
    const int fd = ::open(journal.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return out;
    char buf[maxJournalBytes];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    std::istringstream lines(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0));
    for (std::string key, value; lines >> key >> value;) {
        if (key == "transfer") out.transfer = value;
        if (key == "offset") out.offset = std::strtoull(value.c_str(), nullptr, 10);
    }
    return out;
}

}  // namespace

std::string partOf(const std::string& path) { return path + ".plix-part"; }
std::string journalOf(const std::string& part) { return part + ".journal"; }

partFile::~partFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool partFile::open(const std::string& path, std::string_view transfer, const std::string& name, std::string& error) {
    path_ = path;
    part_ = partOf(path);
    name_ = name;
    transfer_ = transfer;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        error = texts::fill(texts::createOutput, name_, sysMessage(EISDIR));
        return false;
    }
    // Opened without O_TRUNC, since bytes kept from an earlier run must survive until the journal
    // has been read.
    fd_ = ::open(part_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    int err = fd_ < 0 ? errno : ::fstat(fd_, &st) != 0 ? errno : 0;
    // Only a file of this user's that no other name shares is taken on.
    if (err == 0 && (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid())) err = EEXIST;
    if (err == 0) {
        const journalLines kept = readJournal(journalOf(part_));
        // The offset counts only for the same transfer and within the file: a journaled 8000 goes
        // on at 8000 when the file has 9000 bytes, but at 0 when it has 5000.
        synced_ = kept.transfer == transfer_ && kept.offset <= static_cast<std::uint64_t>(st.st_size) ? kept.offset : 0;
        if (::fchmod(fd_, 0600) != 0 || ::ftruncate(fd_, static_cast<off_t>(synced_)) != 0 ||
            ::lseek(fd_, static_cast<off_t>(synced_), SEEK_SET) < 0 || !journal(synced_))
            err = errno;
    }
    if (err != 0) {
        error = texts::fill(texts::createOutput, shownName(part_), sysMessage(err));
        return false;
    }
    return true;
}

bool partFile::reached(std::uint64_t at) {
    const auto now = std::chrono::steady_clock::now();
    // With synced_ at 0, 3 MiB after 0.4 s is left for later, while 8 MiB, or any amount once a
    // second has passed, goes on to the sync.
    if (at < synced_ + syncBytes && now - syncedAt_ < syncPeriod) return true;
    if (::fdatasync(fd_) != 0) return false;
    return journal(at);
}

// The file is emptied before the journal says 0: a stop in between leaves an offset beyond the
// file's size, which open() takes as 0.
bool partFile::startOver() {
    synced_ = 0;
    return ::ftruncate(fd_, 0) == 0 && ::lseek(fd_, 0, SEEK_SET) == 0 && journal(0);
}

bool partFile::journal(std::uint64_t offset) {
    if (!writeAtomically(journalOf(part_), "transfer " + transfer_ + "\noffset " + std::to_string(offset) + "\n"))
        return false;
    // Moved on only after the write succeeded, so that offset() does not report a position the
    // journal lacks.
    synced_ = offset;
    syncedAt_ = std::chrono::steady_clock::now();
    return true;
}

bool partFile::commit(placing how, std::string& error, bool& clashed) {
    // commitFile() takes over the descriptor, so fd_ is given up first and the destructor cannot
    // close that number again. The journal is removed only after success.
    if (!commitFile(std::exchange(fd_, -1), part_, path_, name_, how, error, clashed)) return false;
    ::unlink(journalOf(part_).c_str());
    return true;
}

}  // namespace plix::client
