/*
 * Stores a transfer's resume state as a map of text values and turns it into lines on disk and
 * back. A state's path is derived from the relay and the local path, so the same command computes
 * the same name and load() finds what save() wrote. Typed accessors sit on top of the map: keys,
 * counters and binary values are converted to text when set and checked when read, with absent or
 * malformed text giving a neutral result. Changes stay in memory until save(). Discarding a state
 * needs it loaded first, since the files to delete with it are named by its own values.
 */
#include "session/transfer_state.hpp"

#include "store/atomic_file.hpp"
#include "store/part_file.hpp"
#include "store/staging_folder.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace plix::client {
namespace {

// A folder's journal grows with its entries (about 150 bytes each in hex).
constexpr std::size_t maxStateBytes = 64 << 20;
constexpr const char* secretKey = "secret";
constexpr const char* transferKey = "transfer";

std::string hexOf(const unsigned char* bytes, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(2 * n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    return out;
}

// The inverse of hexOf, accepting lowercase digits only. The length is checked before anything is
// written, but a bad digit further on leaves out partly filled, so its contents count only when
// this returns true.
bool fromHex(const std::string& hex, unsigned char* out, std::size_t n) {
    if (hex.size() != 2 * n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        unsigned value = 0;
        for (char c : hex.substr(2 * i, 2)) {
            const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (d < 0) return false;
            // For "3c" value goes from 3 to 3 * 16 + 12 = 60.
            value = value * 16 + static_cast<unsigned>(d);
        }
        out[i] = static_cast<unsigned char>(value);
    }
    return true;
}

std::string sha256Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    return hexOf(digest, size);
}

// A relative or empty value counts as unset, so the state folder never depends on the current
// directory.
std::optional<std::string> absoluteVariable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return value;
}

// The folder, made with mode 0700 (its parents as the user's umask lets).
bool makeFolder(const std::string& folder) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(folder).parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    // mkdir's mode is narrowed by the umask and does not apply to a folder that already existed,
    // so the mode is set again here.
    return ::chmod(folder.c_str(), 0700) == 0;
}

// Age is taken from the file's modification time, so each save restarts the limit; a time in the
// future gives a negative age and does not expire.
bool expired(const struct stat& st) {
    const auto written = std::chrono::system_clock::from_time_t(st.st_mtime);
    return std::chrono::system_clock::now() - written > stateLimit;
}

}  // namespace

std::string transferHex(const transferId& transfer) { return hexOf(transfer.data(), transfer.size()); }

std::optional<std::string> stateFolder() {
    if (auto home = absoluteVariable("XDG_STATE_HOME")) return *home + "/plix";
    if (auto home = absoluteVariable("HOME")) return *home + "/.local/state/plix";
    return std::nullopt;
}

std::string statePath(side s, const std::string& relay, const std::string& path) {
    const auto folder = stateFolder();
    if (!folder) return {};
    std::error_code ec;
    // The path is normalised by its text alone: "a/../b" and "b" give the same state, while a
    // symbolic link and its target give two.
    const std::string absolute = std::filesystem::absolute(path, ec).lexically_normal().string();
    return *folder + "/" + (s == side::sender ? "send-" : "receive-") + sha256Hex(relay + '\n' + absolute);
}

std::string transferState::get(const std::string& key) const {
    const auto found = values_.find(key);
    return found == values_.end() ? std::string() : found->second;
}

// A missing or non-numeric value reads as 0, which counter() relies on.
std::uint64_t transferState::number(const std::string& key) const {
    return std::strtoull(get(key).c_str(), nullptr, 10);
}

void transferState::setKeys(const resumeSecret& secret, const transferId& transfer) {
    set(secretKey, hexOf(secret.data(), secret.size()));
    set(transferKey, hexOf(transfer.data(), transfer.size()));
}

bool transferState::keys(resumeSecret& secret, transferId& transfer) const {
    return fromHex(get(secretKey), secret.data(), secret.size()) &&
           fromHex(get(transferKey), transfer.data(), transfer.size());
}

void transferState::setCounter(const attemptCounter& counter) {
    set("attempt", std::to_string(counter.candidate(0)));
    set("fallback", counter.unsure() ? std::to_string(counter.candidate(1)) : "");
}

// With no attempt kept, counting starts at 1. A fallback is used only when it lies below the next
// attempt: 5 with 4 keeps both, 5 with 5 or with an empty fallback keeps 5 alone.
attemptCounter transferState::counter() const {
    const std::uint64_t next = std::max<std::uint64_t>(1, number("attempt"));
    const std::uint64_t fallback = number("fallback");
    return attemptCounter::at(next, fallback > 0 && fallback < next ? std::optional(fallback) : std::nullopt);
}

bool transferState::save() const {
    if (path_.empty() || !makeFolder(path_.substr(0, path_.rfind('/')))) return false;
    // Written piece by piece: a folder's values are large, and the secret
    // is copied nowhere.
    std::vector<std::string_view> pieces;
    pieces.reserve(4 * values_.size());
    // The pieces are views into values_, which must stay unchanged until the write returns. A key
    // must hold no space and a value no newline, or load() would split the line elsewhere.
    for (const auto& [key, value] : values_) pieces.insert(pieces.end(), {key, " ", value, "\n"});
    return writeAtomically(path_, pieces);
}

transferState transferState::load(const std::string& path, bool evenExpired) {
    transferState state(path);
    if (path.empty()) return state;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return state;
    struct stat st {};
    std::string text;
    // Only a regular file owned by the effective user is read; anything else yields an empty state
    // that still carries its path.
    const bool own = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
    if (own && (evenExpired || !expired(st))) {
        char buf[4096];
        for (ssize_t n; text.size() <= maxStateBytes && (n = ::read(fd, buf, sizeof buf)) > 0;)
            text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (own && !evenExpired && expired(st)) {
        // Loaded again with evenExpired, which stops further recursion and supplies the part and
        // staging paths that forget() needs.
        load(path, true).forget();
        return state;
    }
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t space = line.find(' ');
        // Split at the first space, so "part /tmp/a b" keeps "/tmp/a b" whole. A line without a
        // space is skipped, and a repeated key keeps its last value.
        if (space != std::string::npos) state.values_[line.substr(0, space)] = line.substr(space + 1);
        OPENSSL_cleanse(line.data(), line.size());
    }
    OPENSSL_cleanse(text.data(), text.size());
    return state;
}

void transferState::setBytes(const std::string& key, std::string_view bytes) {
    // What it replaces goes first: a folder's journal is large.
    std::string& value = values_[key];
    // Swapping with an empty string releases the old buffer, where clear() would keep its capacity
    // while the new hex is built.
    std::string().swap(value);
    value = hexOf(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string transferState::bytes(const std::string& key) const {
    const std::string hex = get(key);
    std::string out(hex.size() / 2, '\0');
    // An odd length fails too: 3 digits give a 1-byte buffer, which needs exactly 2.
    if (!fromHex(hex, reinterpret_cast<unsigned char*>(out.data()), out.size())) return {};
    return out;
}

// The state file goes last, so a run stopped midway still leaves the paths of what remains to be
// deleted.
void transferState::forget() const {
    if (const std::string part = get(partKey); !part.empty()) {
        ::unlink(part.c_str());
        ::unlink(journalOf(part).c_str());
    }
    if (const std::string staged = get(stagingKey); !staged.empty()) removeTree(staged.c_str());
    remove();
}

void transferState::remove() const {
    if (!path_.empty()) ::unlink(path_.c_str());
}

std::size_t forgetAllStates() {
    const auto folder = stateFolder();
    if (!folder) return 0;
    std::size_t forgotten = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(*folder, ec)) {
        const std::string name = entry.path().filename();
        // Other files in the folder are left alone and not counted.
        if (!name.starts_with("send-") && !name.starts_with("receive-")) continue;
        transferState::load(entry.path(), true).forget();
        ++forgotten;
    }
    return forgotten;
}

}  // namespace plix::client
