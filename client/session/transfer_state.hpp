// What a side keeps so that the same command, run again after either end was
// stopped, goes on with its transfer rather than starting it over.
//
// The state lives in $XDG_STATE_HOME/plix/ (~/.local/state/plix/ without it),
// a folder of mode 0700, one file of mode 0600 for each transfer, written
// whole each time (a temporary file, fsync, rename). A file is named by what
// the same command finds again: "send-" or "receive-", then the hex SHA-256
// of the relay's address and the input's (or the destination's) absolute
// path, or several inputs' paths, one a line. It holds lines "key value": the
// resume secret and the transfer id (hex), the attempt counter, and for the
// sender the input's size, modification time and identity, for the receiver
// the partial file's path and the stream's header. For a folder, the sender
// keeps a digest of the manifest it sent and its entries' fingerprints, the
// receiver the manifest, the answers to its questions, the staging folder
// and the journal of what is on disk there (hex), rewritten every 8 MiB or
// second (less often for very many entries). The secret is in no other file and never shown.
//
// A state is forgotten once its transfer has completed, once it has not
// been written for the state limit (24 h), or by plix forget.
#pragma once

#include "secure/key_schedule.hpp"
#include "session/attempt_counter.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plix::client {

inline constexpr std::chrono::hours stateLimit{24};

// The state folder; nothing when neither XDG_STATE_HOME nor HOME is an
// absolute path.
std::optional<std::string> stateFolder();

// Where the state of the command that sends (or receives) path through relay
// is kept: the file's path in the state folder, "" without one.
std::string statePath(side s, const std::string& relay, const std::string& path);

// The transfer's id in hex, as the states and the receiver's journal name it.
std::string transferHex(const transferId& transfer);

// A state's lines, the secret among them.
class transferState {
public:
    transferState() = default;
    explicit transferState(std::string path) : path_(std::move(path)) {}

    const std::string& path() const { return path_; }
    bool empty() const { return values_.empty(); }

    void set(const std::string& key, std::string value) { values_[key] = std::move(value); }
    std::string get(const std::string& key) const;
    std::uint64_t number(const std::string& key) const;

    // Binary bytes, kept as hex; "" when what is kept is not well formed.
    void setBytes(const std::string& key, std::string_view bytes);
    std::string bytes(const std::string& key) const;

    void setKeys(const resumeSecret& secret, const transferId& transfer);
    // The secret and the id, if both are there and well formed.
    bool keys(resumeSecret& secret, transferId& transfer) const;
    void setCounter(const attemptCounter& counter);
    attemptCounter counter() const;

    // Writes the state whole, atomically; false (errno set) on failure.
    bool save() const;
    // Reads the state at path: empty when there is none, or it is older than
    // stateLimit (and then forgotten) unless evenExpired, or unreadable.
    static transferState load(const std::string& path, bool evenExpired = false);
    // Removes the state file alone, as once its transfer has completed.
    void remove() const;
    // Removes it with the partial file (and its journal) or the staging
    // folder it names.
    void forget() const;

    // The receiver's partial file.
    static constexpr const char* partKey = "part";
    // The receiver's staging folder of an archive, by its path.
    static constexpr const char* stagingKey = "staging";

private:
    std::string path_;
    std::map<std::string, std::string> values_;
};

// Every state file in the state folder, removed with the partial files the
// receiver's name: the number of states forgotten.
std::size_t forgetAllStates();

}  // namespace plix::client
