// Where plix receive stores what arrives, and the question before it
// replaces a name that exists.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plix::client {

// Whether a path names standard input or output: "" or "-".
inline bool isStdio(const std::string& path) { return path.empty() || path == "-"; }

// What the command line's destination names.
struct destination {
    enum class kind {
        unnamed,  // none given: a file to standard output, an archive into the current folder
        standardOutput,  // "-": everything to standard output, an archive as its tar stream
        folder,  // an existing folder: a file under its sender's name, an archive unpacked
        file,  // any other path: one file stored there
    };
    kind is = kind::unnamed;
    std::string path;
};

destination destinationOf(const std::string& argument);

// Whether path, named on the command line, names a regular file, or a
// symbolic link to one, that storing there would replace.
bool wouldReplace(const std::string& path);
// Whether anything but a folder has the name the sender chose: a file, a
// link (to anything, or dangling), a FIFO, a device. Storing the file
// replaces that name itself, never what it leads to.
bool nameTaken(const std::string& path);

// Asks question on standard input when it is a terminal: whether the answer
// is yes; nothing when there is no terminal to ask, or when plix may ask
// nothing (--no-input). While the answer has not
// come, whileWaiting (if any) runs once a second: a side that is paired
// sends its peer probes meanwhile.
std::optional<bool> askOnTerminal(std::string_view question, const std::function<void()>& whileWaiting = {});
// The same, with stillWanted in place of whileWaiting: once it returns false
// the question ends unanswered, a no.
std::optional<bool> askWhileWanted(std::string_view question, const std::function<bool()>& stillWanted);

// Names the paths that exist already, then asks on standard input, when it is
// a terminal, whether to replace them; otherwise, or when the answer is not
// yes, says that nothing is replaced. Whether to replace them.
bool askToReplace(const std::vector<std::string>& paths, const std::function<void()>& whileWaiting = {});

// "report (1).pdf" for "report.pdf" and n 1, "notes (2)" for "notes",
// ".bashrc (3)" for ".bashrc", within NAME_MAX bytes.
inline constexpr unsigned maxNumbered = 1000;
std::string numberedName(std::string_view name, unsigned n);

// How a received file takes its name.
enum class placing {
    replace,  // over a name that exists
    beside,  // never over one: clashed tells that it exists
    freeName,  // --rename: the name, else the first free one of "name (1).ext" and on
};

// The receiver's file: a regular file is written under a temporary name
// beside it and renamed into place once the stream has been verified, so a
// failed transfer leaves neither a partial file nor a damaged old one;
// standard output and other kinds of file named on the command line (a
// device, a FIFO) are written directly. A name the sender chose is always
// written beside and renamed: nothing that has it is opened or followed.
class outputFile {
public:
    outputFile() = default;
    outputFile(const outputFile&) = delete;
    outputFile& operator=(const outputFile&) = delete;
    ~outputFile();

    enum class namedBy { user, sender };

    // "" or "-": standard output. A sender's name is shown quoted and escaped.
    bool open(const std::string& path, namedBy who, std::string& error);
    int fd() const { return fd_; }
    const std::string& name() const { return name_; }

    // Renames the file into place: over a name that exists only when
    // overwrite says so; otherwise clashed tells that it exists.
    bool commit(bool overwrite, std::string& error, bool& clashed);
    using placing = client::placing;
    bool commit(placing how, std::string& error, bool& clashed);
    // Where the file is, or goes: the name chosen once committed under a free name.
    const std::string& path() const { return path_; }

private:
    int fd_ = -1;
    std::string path_, name_, temp_;
};

// Gives the file fd, written under temp, its name path: the umask's mode, the
// bytes synced, then renamed as how says (beside a name that exists: clashed;
// under a free name: path becomes the one taken), and the folder synced.
// Closes fd. name is the file's name in messages.
bool commitFile(int fd, const std::string& temp, std::string& path, const std::string& name, placing how,
                std::string& error, bool& clashed);

}  // namespace plix::client
