/*
 * Puts a sender's offer before the user and decides whether the receive goes on. settleOffer shows
 * the offer, emits it as an event, checks the free room and only then asks. An empty result means
 * go on; a transferOutcome is the refusal to end with.
 */
#include "session/receive_offer.hpp"

#include "report/client_texts.hpp"
#include "report/events.hpp"
#include "report/progress.hpp"
#include "store/receive_output.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

namespace plix::client {
namespace {

// At most so many names are listed one by one.
constexpr std::size_t namesListed = 20;

std::string sizeOf(std::uint64_t bytes) {
    return texts::fill(texts::offerSize, sizeText(static_cast<double>(bytes)), std::to_string(bytes));
}

void show(const offer& o, const std::string& dest) {
    const std::string size = o.bytes ? sizeOf(*o.bytes) : std::string(texts::unknownSize);
    if (o.entries)
        say(texts::fill(texts::offeredArchive, std::to_string(*o.entries), size, shownName(dest)));
    else
        say(texts::fill(texts::offeredFile, size, shownName(dest)));
    for (std::size_t i = 0; i < o.names.size() && i < namesListed; ++i)
        say(texts::fill(o.names[i].starts_with('.') ? texts::offeredDotName : texts::offeredName,
                        shownName(o.names[i])));
    // With 23 names, the loop above lists 20 and this line reports the other 3.
    if (o.names.size() > namesListed)
        say(texts::fill(texts::offeredMore, std::to_string(o.names.size() - namesListed)));
}

transferOutcome refused(exitStatus status, std::string message) { return {status, std::move(message), 0}; }

}  // namespace

std::optional<std::uint64_t> roomIn(const std::string& folder) {
    struct statvfs fs {};
    if (::statvfs(folder.c_str(), &fs) != 0) return std::nullopt;
    // The superuser may also fill the blocks kept back from everyone else.
    const auto blocks = ::geteuid() == 0 ? fs.f_bfree : fs.f_bavail;
    // POSIX counts both block fields in units of f_frsize, not f_bsize.
    return static_cast<std::uint64_t>(blocks) * fs.f_frsize;
}

std::optional<transferOutcome> settleOffer(const offer& o, const std::string& dest, bool yes,
                                           const std::function<void()>& whileAsking) {
    show(o, dest);
    emitOffer(o.names, o.entries, o.bytes);
    // Comes before the test of yes, so accepting in advance does not skip it. An unknown size or
    // unknown room passes, as does an exact fit.
    if (const auto room = roomIn(dest); o.bytes && room && *room < *o.bytes)
        return refused(exitStatus::localError,
                       texts::fill(texts::noRoom, shownName(dest), sizeOf(*room), sizeOf(*o.bytes)));
    if (yes) return std::nullopt;
    // Three answers: true goes on, false is declined, and nothing means no answer was had, hence
    // the test below for a value rather than for true.
    const std::optional<bool> accepted = askOnTerminal(texts::acceptPrompt, whileAsking);
    if (accepted == true) return std::nullopt;
    return refused(exitStatus::offerNotAccepted, accepted ? texts::offerDeclined : texts::offerUnasked);
}

}  // namespace plix::client
