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
};

}  // namespace plix::client
