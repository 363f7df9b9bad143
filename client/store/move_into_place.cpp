#include "store/move_into_place.hpp"

#include "store/receive_output.hpp"

#include "messages/sys_message.hpp"
#include "report/client_texts.hpp"
#include "report/progress.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string_view>
#include <unordered_set>

namespace plix::client {
namespace {

bool exists(int dir, const std::string& name) {
    struct stat st {};
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// A folder is moved to another parent only when it can be written (its ".."
// changes), and the move may touch its times: both are put back after, on
// what has the name, never through a symbolic link.
class keptAttributes {
public:
    keptAttributes(int dir, const std::string& name)
        : ok_(::fstatat(dir, name.c_str(), &st_, AT_SYMLINK_NOFOLLOW) == 0) {
        if (ok_ && S_ISDIR(st_.st_mode) && (st_.st_mode & S_IWUSR) == 0)
            ::fchmodat(dir, name.c_str(), (st_.st_mode & 07777) | S_IWUSR, AT_SYMLINK_NOFOLLOW);
    }
    void restore(int dir, const std::string& name) const {
        if (!ok_) return;
        if (S_ISDIR(st_.st_mode)) ::fchmodat(dir, name.c_str(), st_.st_mode & 07777, AT_SYMLINK_NOFOLLOW);
        const timespec times[2] = {st_.st_atim, st_.st_mtim};
        ::utimensat(dir, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }

private:
    struct stat st_ {};
    bool ok_;
};

class mover {
public:
    mover(int from, int to, const std::vector<std::string>& names) : from_(from), to_(to), names_(names) {}

    // Moves name into place; errno says why not. A name that exists is
    // exchanged with it when the file system can, set aside otherwise.
    bool place(const std::string& name, bool overwrite) {
        if (renameNoReplace(from_, name.c_str(), to_, name.c_str())) return done(name, how::fresh);
        if (errno != EEXIST || !overwrite) return false;
        if (::renameat2(from_, name.c_str(), to_, name.c_str(), RENAME_EXCHANGE) == 0)
            return done(name, how::exchanged);
        if (errno != EINVAL) return false;
        std::string aside = asideName();
        if (::renameat(to_, name.c_str(), from_, aside.c_str()) != 0) return false;
        if (::renameat(from_, name.c_str(), to_, name.c_str()) == 0) return done(name, how::setAside, aside);
        int err = errno;
        ::renameat(from_, aside.c_str(), to_, name.c_str());
        return (errno = err), false;
    }

    // Puts everything moved so far back where it was.
    void undo() {
        for (auto it = moved_.rbegin(); it != moved_.rend(); ++it) {
            const char* name = it->name.c_str();
            keptAttributes moved(to_, it->name);
            if (it->way == how::exchanged) {
                keptAttributes replaced(from_, it->name);
                ::renameat2(to_, name, from_, name, RENAME_EXCHANGE);
                replaced.restore(to_, it->name);
            } else {
                ::renameat(to_, name, from_, name);
                if (it->way == how::setAside) ::renameat(from_, it->aside.c_str(), to_, name);
            }
            moved.restore(from_, it->name);
        }
    }

private:
    enum class how { fresh, exchanged, setAside };
    struct move {
        std::string name;
        how way;
        std::string aside;  // where what it replaced went
    };

    bool done(const std::string& name, how way, std::string aside = {}) {
        moved_.push_back({name, way, std::move(aside)});
        return true;
    }

    // A name in from that is none of names and exists nowhere yet.
    std::string asideName() {
        for (;; ++asides_) {
            std::string name = ".replaced-" + std::to_string(asides_);
            if (std::find(names_.begin(), names_.end(), name) == names_.end() && !exists(from_, name)) return name;
        }
    }

    int from_, to_;
    const std::vector<std::string>& names_;
    std::vector<move> moved_;
    unsigned asides_ = 0;
};

}  // namespace

bool moveIntoPlace(int from, int to, const std::vector<std::string>& names, const std::vector<std::string>& replaceable,
                   std::string& error, bool& clashed) {
    clashed = false;
    const std::unordered_set<std::string_view> approved(replaceable.begin(), replaceable.end());
    auto mayReplace = [&](const std::string& name) { return approved.contains(name); };
    // Names that exist are refused before anything moves; place() checks
    // again for those that appear meanwhile.
    for (const std::string& name : names) {
        if (!mayReplace(name) && exists(to, name)) {
            clashed = true;
            error = texts::fill(texts::nameExists, shownName(name));
            return false;
        }
    }
    mover m(from, to, names);
    for (const std::string& name : names) {
        keptAttributes kept(from, name);
        if (!m.place(name, mayReplace(name))) {
            int err = errno;
            kept.restore(from, name);
            m.undo();
            clashed = err == EEXIST;
            error = clashed ? texts::fill(texts::nameExists, shownName(name))
                            : texts::fill(texts::commitFailed, shownName(name), sysMessage(err));
            return false;
        }
        kept.restore(to, name);
    }
    return true;
}

bool moveUnderFreeNames(int from, int to, const std::vector<std::string>& names, std::string& error, bool& clashed) {
    std::vector<std::string> placed = names;  // as each is named in from by now
    auto taken = [&](const std::string& name) {
        return exists(to, name) || exists(from, name) || std::find(placed.begin(), placed.end(), name) != placed.end();
    };
    for (int attempt = 0; attempt < freeNameAttempts; ++attempt) {
        for (std::size_t i = 0; i < placed.size(); ++i) {
            if (!exists(to, placed[i])) continue;
            std::string free;
            for (unsigned n = 1; n <= maxNumbered && free.empty(); ++n)
                if (std::string candidate = numberedName(names[i], n); !taken(candidate)) free = std::move(candidate);
            if (free.empty() || !renameNoReplace(from, placed[i].c_str(), from, free.c_str())) {
                clashed = free.empty();
                error = clashed ? texts::fill(texts::nameExists, shownName(names[i]))
                                : texts::fill(texts::commitFailed, shownName(names[i]), sysMessage(errno));
                return false;
            }
            placed[i] = std::move(free);
        }
        // A name made meanwhile fails the move, which undoes itself: the next
        // attempt names around it.
        if (moveIntoPlace(from, to, placed, {}, error, clashed)) return true;
        if (!clashed) return false;
    }
    return false;
}

bool renameNoReplace(int fromDir, const char* from, int toDir, const char* to) {
    if (::renameat2(fromDir, from, toDir, to, RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL) return false;
    // What is no folder gets its new name as a hard link, which replaces no
    // name, then loses the old one. A folder cannot be linked: it is checked,
    // then renamed, and a name made in between is replaced.
    struct stat st {};
    if (::fstatat(fromDir, from, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
        if (::linkat(fromDir, from, toDir, to, 0) == 0) {
            if (::unlinkat(fromDir, from, 0) == 0) return true;
            const int err = errno;
            ::unlinkat(toDir, to, 0);
            return (errno = err), false;
        }
        if (errno == EEXIST) return false;
        // Where the file system makes no hard link of this one, for whatever
        // reason it gives: the check, then the rename.
    }
    if (exists(toDir, to)) return (errno = EEXIST), false;
    return ::renameat(fromDir, from, toDir, to) == 0;
}

}  // namespace plix::client
