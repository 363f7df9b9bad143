// plix's exit statuses.
#pragma once

namespace plix::client {

enum class exitStatus : int {
    ok = 0,  // the stream arrived intact and was acknowledged
    usage = 1,  // bad command line
    localError = 2,  // the input or output file failed, or no random code could be drawn
    connectFailed = 3,  // the relay cannot be reached, or it hung up or broke before its notice
    refused = 4,  // the relay refused the hello (bad hello, role already taken)
    pairingTimeout = 5,  // no peer joined the code in time
    transferFailed = 6,  // the stream broke off, was corrupt, or the receiver did not acknowledge it
    wrongCode = 7,  // the two ends did not hold the same code: the key exchange failed, nothing was sent
    otherVersion = 8,  // the peer's plix speaks another stream version
    nameClash = 9,  // a name to be received exists already and was not to be replaced
    archiveRefused = 10,  // the archive (or a file's name) held what plix does not store; nothing was stored
    offerNotAccepted =
        11,  // the receiver did not accept what the sender offered (declined, or no terminal and no --yes)
    interrupted = 12,  // the connection broke and could not be resumed within the limit; the state to resume is kept
    peerCancelled = 13,  // the peer was interrupted (SIGINT, SIGTERM) and said so: it gave the transfer up
    // --verify was given and the strings were not confirmed the same (answered no, no terminal to ask,
    // --no-input), or the peer said they were not: nothing was sent
    notVerified = 15,
    // 128 + the signal: this side was interrupted by SIGINT (130) or SIGTERM
    // (143), removed what it had staged and told its peer (interruption.hpp).
    interruptedBySigint = 130,
    interruptedBySigterm = 143,
};

}  // namespace plix::client
