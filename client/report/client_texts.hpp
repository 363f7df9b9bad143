// Every text plix writes. Formats take their arguments through fill(), where
// every "%s" is replaced by the next argument in turn.
#pragma once

#include "messages/fmt.hpp"

#include <string>
#include <string_view>

namespace plix::client::texts {

// Has the HOST:PORT form that badRelay demands of a given address, so the built-in value and a
// user's can go through the same parsing.
inline constexpr const char* defaultRelay = "localhost:11883";
inline constexpr const char* description = "Sends a stream to another device through a plix relay.";
inline constexpr const char* sendDescription =
    "Send the files and folders PATH..., standard input when PATH is - or absent, or a text.";
// The drawn code is printed only after the relay has let it pass. Printed earlier, it could be one
// that another sender holds, and the user would read out a code that is then replaced by a new
// draw.
inline constexpr const char* sendFooter =
    "Without CODE, the code is taken from PLIX_CODE, or else drawn at random and printed once the relay has not "
    "refused it (a code another sender holds is drawn again).";
inline constexpr const char* receiveDescription =
    "Receive into DEST: a folder, or a file for a single file; without DEST a file goes to standard output and "
    "folders into the current folder.";
// Two separate consents: --yes answers the offer, while a clash with an existing name needs
// --overwrite, --rename or its own yes. A script that gives --yes alone can therefore still end
// with status 9. yesHelp, overwriteHelp and renameHelp state the same rules and must change with
// this text.
inline constexpr const char* receiveFooter =
    "Without CODE, the code is taken from PLIX_CODE, or else asked for on the terminal.\n"
    "What the sender names (folders, or a file into a folder) is shown first and stored only once accepted, on the "
    "terminal or with --yes; a name that exists is replaced only with --overwrite or a yes to that question, or "
    "stored beside it under a free name with --rename.";
// States the order of precedence: option, then environment variable, then config file. The
// variable and key names are spelled out here instead of being taken from relayVariable,
// deviceIdVariable, relayKey and deviceIdKey, so a renamed one has to be changed in both places.
inline constexpr const char* settingsFooter =
    "--relay and --device-id, when not given, come from PLIX_RELAY and PLIX_DEVICE_ID, else from the config file "
    "$XDG_CONFIG_HOME/plix/config (~/.config/plix/config), of lines \"relay = HOST:PORT\", \"device-id = ID\" "
    "and # comments; it never holds the code. Without a terminal plix asks nothing.";
// Scripts branch on these numbers, so an existing one must keep its meaning. They are typed by
// hand and have to agree with the values of exitStatus, whose names statusName() gives. The last
// two follow the shell's custom of 128 plus the signal number: 128 + 2 for SIGINT is 130, 128 + 15
// for SIGTERM is 143.
inline constexpr const char* statusFooter =
    "Exit status: 0 stored intact and confirmed; 1 bad command line; 2 a local failure (a file, a full disk, no "
    "random code); 3 relay unreachable or lost before pairing; 4 refused by the relay; 5 no peer in time (pairing "
    "time-out); 6 transfer failed; 7 wrong code; 8 the peer speaks another version; 9 a name exists and was not "
    "replaced; 10 the archive held what plix does not store; 11 the offer was not accepted; 12 interrupted and "
    "resumable: run the same command again; 13 the peer cancelled (SIGINT, SIGTERM); 15 --verify not confirmed; "
    "130 and 143 interrupted by SIGINT and SIGTERM: what was staged is removed and the peer told.";
// The state folder, the suffix and the staging prefix are literal text here, so a change to how
// the receiver names them must be repeated in this line.
inline constexpr const char* forgetDescription =
    "Forget every transfer kept to resume: the state in $XDG_STATE_HOME/plix (~/.local/state/plix) and the partial "
    "files (NAME.plix-part) and staging folders (.plix-XXXXXX) the receiver's states name.";
// An IPv6 address holds colons itself, so it needs the brackets to set the port apart: in
// [::1]:11883 the port is what follows the last bracket and colon.
inline constexpr const char* relayHelp = "relay address, HOST:PORT or [IPv6]:PORT";
inline constexpr const char* deviceIdHelp = "this device's id, shown to the peer";
// Tells how CODE and PATH share the first position: 826918-4021-3377 is taken as the code, while
// notes.txt has other characters and so is a path.
inline constexpr const char* codeHelp =
    "the code, as 826918-4021-3377; a first argument with other characters is not the code";
inline constexpr const char* sendPathHelp =
    "files and folders to send (folders with all they hold); - for standard input (the default)";
// The limit of 4096 is written out here, whereas textTooLong receives it as an argument; a new
// limit does not reach this help by itself.
inline constexpr const char* textHelp =
    "send TEXT instead, which the receiver prints (at most 4096 bytes); - reads it from standard input, less a "
    "final newline";
inline constexpr const char* receiveDestHelp =
    "a folder to store into, a file to store a single file as, or - for standard output";
// The default is in seconds, so 600 is ten minutes. Like the meaning of 0, it is fixed text that
// must follow the option's real default.
inline constexpr const char* reconnectLimitHelp =
    "when the connection breaks during a file or a folder, reconnect and go on for up to this long (default 600; 0: "
    "do not reconnect)";
inline constexpr const char* quietHelp = "show nothing but errors (and a drawn code)";
inline constexpr const char* noInputHelp =
    "ask nothing on the terminal: fail where a question would be asked (without a terminal plix asks nothing "
    "anyway)";
// Implies --no-input because the human text is off in this mode: a question would not be shown,
// and the run would wait for an answer nobody knows to give.
inline constexpr const char* jsonHelp =
    "write events for programs on standard error, one JSON object per line, instead of the messages; ask nothing "
    "(as --no-input)";
inline constexpr const char* eventsFdHelp = "write the events for programs on the open descriptor N, beside the messages";
// Like the other command-line errors it carries no "plix: " of its own, unlike the failures
// further down.
inline constexpr const char* eventsFdClosed = "--events-fd %s is not an open descriptor";
inline constexpr const char* overwriteHelp =
    "replace files and folders that exist already, a folder with everything in it, without asking";
// Covers only names the sender chose. A file the user named as DEST is outside it, since storing
// under another name would not be what the user asked for.
inline constexpr const char* renameHelp =
    "store what has a name that exists already under a free name, as \"report (1).pdf\", without asking (a file or "
    "an archive's top-level names the sender chose)";
// An id that belongs to one user on the sender's device may belong to a different one here, and
// without names there is nothing to match them by.
inline constexpr const char* sameOwnerHelp =
    "when run as root, give the files the sender's numeric user and group ids (no names are sent)";
// With a umask of 022, a sender's 0775 is stored as 0755 by default and as 0775 with this option;
// 4775 still ends as 0775, because the setuid bit is dropped either way.
inline constexpr const char* samePermissionsHelp =
    "give unpacked files and folders the sender's permission bits exactly, not less this umask (never setuid, "
    "setgid or sticky)";
// Being unable to ask counts as a failure and not as a yes, so --verify cannot be combined with an
// unattended run. The status is repeated from statusFooter.
inline constexpr const char* verifyHelp =
    "once the key is agreed, show a verification string and ask whether the other device shows the same before "
    "anything is sent or stored; fails (status 15) where it cannot ask";
inline constexpr const char* yesHelp =
    "store what the sender offers without asking (a name that exists is still replaced only with --overwrite or a "
    "yes to that question)";

// Settings given once: their environment variables, the config file's keys,
// where a default came from (after the option's help), and the file's errors.
inline constexpr const char* relayVariable = "PLIX_RELAY";
inline constexpr const char* deviceIdVariable = "PLIX_DEVICE_ID";
inline constexpr const char* relayKey = "relay";
inline constexpr const char* deviceIdKey = "device-id";
// No setting goes by this key: configUnknownKey lists only the other two. Knowing the word lets a
// line that holds a code be answered with configHoldsCode, which says where the code belongs.
inline constexpr const char* codeKey = "code";
// Takes the option's help, the value and its origin. With relayHelp, defaultRelay and builtIn it
// gives "relay address, HOST:PORT or [IPv6]:PORT (default: localhost:11883, built in)".
inline constexpr const char* defaultFrom = "%s (default: %s, %s)";
inline constexpr const char* builtIn = "built in";
inline constexpr const char* fromHostName = "the host name";
// Filled first, then passed on as the origin in defaultFrom: with relayVariable it becomes "from
// PLIX_RELAY".
inline constexpr const char* fromNamed = "from %s";
inline constexpr const char* fromConfig = "from %s line %s";
inline constexpr const char* configBadLine = "%s line %s: %s";
inline constexpr const char* configNoEquals = "not a key = value line";
inline constexpr const char* configUnknownKey = "unknown key %s: the keys are relay and device-id";
inline constexpr const char* configNoValue = "%s has no value";
// The second argument is the earlier line, not the one at fault, which configBadLine already names
// in front.
inline constexpr const char* configTwice = "%s is set already on line %s";
inline constexpr const char* configHoldsCode =
    "the code is never read from a file: give it as CODE, in PLIX_CODE or on the terminal";
inline constexpr const char* configUnreadable = "cannot read the config file %s: %s";

// Where a code comes from, as its errors name it.
inline constexpr const char* codeArgument = "CODE";
inline constexpr const char* codeVariable = "PLIX_CODE";
inline constexpr const char* codeTyped = "the code";

// Usage errors. Those of a code name where it came from (%s) and never repeat
// it: it may be the secret but for one digit.
inline constexpr const char* badCodeFrom = "%s must be fourteen digits, as 826918-4021-3377";
// In 826918-4021-3377 the relay is given 826918 only; the other eight digits are what keeps it
// from reading the transfer. Six digits alone are therefore refused with a reason of their own
// instead of the plain badCodeFrom.
inline constexpr const char* relayCodeOnlyFrom =
    "%s has only the relay's six digits, which would let the relay read the transfer: give the whole code, as "
    "826918-4021-3377";
// Built when the program starts, so it is a std::string and not constexpr; another object
// initialised at start-up elsewhere must not count on it being ready. It calls plix::fmt directly
// because fill() is declared only at the end of this namespace.
inline const std::string relayCodeOnly = plix::fmt(relayCodeOnlyFrom, codeArgument);
inline constexpr const char* noCode =
    "CODE is missing: give it as an argument or in the environment variable PLIX_CODE, or run plix receive on a "
    "terminal, where it asks for the code";
inline constexpr const char* codeNotTyped = "CODE is missing: none was typed";
// Leaves out the advice to use a terminal that ends noCode: with --no-input the question would not
// be asked there either.
inline constexpr const char* noCodeNoInput =
    "CODE is missing: give it as an argument or in the environment variable PLIX_CODE (--no-input asks for nothing)";
inline constexpr const char* badRelay = "the relay address %s must be HOST:PORT or [IPv6]:PORT: %s";
// The limit counts bytes, not characters: in UTF-8 an accented letter takes two, so an id can be
// too long while it looks short enough.
inline constexpr const char* deviceIdTooLong = "the device id %s is longer than %s bytes";
inline constexpr const char* textTooLong = "--text takes at most %s bytes: send a longer text as a file";
inline constexpr const char* textWithPaths = "--text sends the text alone: give no PATH with it";

// The question for the code, on the terminal.
inline constexpr const char* codePrompt = "Code from the sender (as 826918-4021-3377): ";
// Adds the prefix and the line end to an error that has neither, such as badCodeFrom filled with
// codeTyped. A text that begins with "plix: " already would show it twice.
inline constexpr const char* codeRetry = "plix: %s\n";

// Progress of a session, on standard error.
inline constexpr const char* codeDrawn = "plix: code %s";
inline constexpr const char* paired = "plix: paired with \"%s\"";
// Promises that the data is stored, so it is true only once the receiver's confirmation has
// arrived; having written the last byte is not enough.
inline constexpr const char* sent = "plix: sent %s bytes, encrypted; the receiver confirmed it stored them intact";
inline constexpr const char* received =
    "plix: received %s bytes, decrypted and authenticated: whole and unaltered from the holder of the code";
inline constexpr const char* sentArchive =
    "plix: sent %s, %s bytes of content, encrypted; the receiver confirmed it stored them intact";
// Takes one argument more than sentArchive, the destination between the byte count and the closing
// words. The first argument in both is the summary worded with the nouns below.
inline constexpr const char* receivedArchive =
    "plix: received %s, %s bytes of content, into %s, decrypted and authenticated: whole and unaltered from the "
    "holder of the code";
// What an archive held, in the lines above.
inline constexpr const char* oneFile = "file";
// Singular and plural are separate texts, since adding an "s" in code would tie the wording to
// English rules.
inline constexpr const char* manyFiles = "files";
inline constexpr const char* oneFolder = "folder";
inline constexpr const char* manyFolders = "folders";
inline constexpr const char* oneLink = "link";
inline constexpr const char* manyLinks = "links";
// Stands for the whole summary when there is nothing to count, in place of a row of zeros.
inline constexpr const char* noEntries = "nothing";

inline constexpr const char* reconnecting = "plix: reconnecting (attempt %s)";

// Failures, on standard error.
inline constexpr const char* noRandom = "plix: cannot draw a random code: %s";
inline constexpr const char* openInput = "plix: cannot open %s: %s";
inline constexpr const char* readInput = "plix: cannot read %s: %s";
inline constexpr const char* createOutput = "plix: cannot create %s: %s";
inline constexpr const char* writeOutput = "plix: cannot write %s: %s";
inline constexpr const char* resolveFailed = "plix: cannot resolve %s: %s";
inline constexpr const char* connectFailed = "plix: cannot connect to %s: %s";
inline constexpr const char* relaySaid = "plix: relay: %s";
// For a connection that ends without an error to report; relayLost is the one that carries a
// cause.
inline constexpr const char* relayClosed = "plix: the relay closed the connection before pairing";
inline constexpr const char* relayLost = "plix: lost the connection to the relay: %s";
inline constexpr const char* badNotice = "plix: unexpected reply from the relay";
inline constexpr const char* noNotice = "plix: the relay sent no notice within %s seconds of the hello";
// Wraps one of the causes listed below, which is why those have no prefix. A cause with its own
// "%s" is filled first: peerSilent with 30 gives "plix: transfer failed: the peer went silent:
// nothing came from it for 30 seconds".
inline constexpr const char* transferFailed = "plix: transfer failed: %s";
// About a change during the sending itself; inputChangedSince and inputChangedGoingBack are about
// a change between two attempts.
inline constexpr const char* inputChanged = "plix: %s changed size while it was sent";
inline constexpr const char* internalError = "plix: internal error: %s";

// Resuming a transfer whose connection broke.
inline constexpr const char* reconnected = "plix: reconnected; going on from %s";
// Goes with status 12: the run has failed, yet the same command can still finish the transfer.
inline constexpr const char* interrupted =
    "plix: interrupted: the connection could not be resumed within %s seconds; run the same command again to "
    "resume";
// The first argument is a whole message already filled, such as interrupted, to which this adds
// where the state lies.
inline constexpr const char* stateKeptIn = "%s (its state is kept in %s)";
inline constexpr const char* resumingKept = "plix: going on with the transfer kept in %s";
inline constexpr const char* inputChangedSince =
    "plix: %s changed since it was first sent: sending it again from its start";
// The archive's counterpart of inputChangedSince: entries before the first changed one are still
// good, so only the rest is sent again.
inline constexpr const char* inputChangedGoingBack =
    "plix: %s changed since it was first sent: sending it again from the first entry that changed";
// A file could be written again from its start, but bytes that went to an output such as a pipe
// are already with their reader, so a changed input ends the transfer here.
inline constexpr const char* changedWhileStreaming =
    "plix: the sender's input changed since its first attempt: what was written to %s cannot be taken back";
inline constexpr const char* wentBackTooFar =
    "plix: the sender went back to where the archive cannot go on from: nothing was stored";
// Warns about a lost convenience: the state serves to survive a restart, and without it only a
// restarted end has to begin again.
inline constexpr const char* cannotKeepState =
    "plix: cannot keep the state to resume in %s: %s (a restart of either end starts over)";
inline constexpr const char* forgotten = "plix: forgot %s transfers kept to resume";

// The key exchange.
inline constexpr const char* receiverLackedCode =
    "plix: the receiver did not know the code (a wrong code, or someone else tried it); nothing was sent: start "
    "again with a new code";
// One wrong try uses up the code, so running the command again with a corrected one cannot work.
// Both this text and receiverLackedCode therefore ask for a new code.
inline constexpr const char* codeWasWrong =
    "plix: the code was wrong: it is not the sender's; nothing was received, and the sender has given this code up: "
    "ask the sender to start again with a new code";
// Takes the peer's role, its version and this side's. With senderRole, 2 and 3 it reads "the
// sender's plix speaks stream version 2, this one version 3".
inline constexpr const char* peerVersion = "plix: the %s's plix speaks stream version %s, this one version %s";
// Names no version for the peer, only that it is older, so it suits a case where the receiver's
// number is not known.
inline constexpr const char* olderReceiver =
    "plix: the receiver's plix speaks an older stream version, this one version %s";
inline constexpr const char* senderRole = "sender";
inline constexpr const char* receiverRole = "receiver";

// --verify: the string to compare, the question, and how it ends when the
// strings are not confirmed the same ("nothing was %s": sent or received).
inline constexpr const char* verificationShown =
    "plix: verification string %s: the other device must show the same, or someone is between them";
// The capital N marks no as the answer to anything but a clear yes, as in the other questions;
// here a careless Enter must not confirm the strings.
inline constexpr const char* verifyPrompt = "plix: does the other device show the same verification string? [y/N] ";
inline constexpr const char* verifyDeclined = "plix: the verification strings were not confirmed the same: nothing was %s";
inline constexpr const char* verifyUnasked =
    "plix: --verify asks whether the other device shows the same string, and there is no terminal to ask on (or "
    "--no-input was given): nothing was %s";
// Takes the peer's role and this side's word: a sender says "the receiver did not confirm ...
// nothing was sent", a receiver "the sender did not confirm ... nothing was received".
inline constexpr const char* peerUnconfirmed =
    "plix: the %s did not confirm that both devices show the same verification string: nothing was %s";
// Only the last word of a sentence, for the "nothing was %s" above; it cannot stand as a message
// alone.
inline constexpr const char* nothingSent = "sent";
inline constexpr const char* nothingReceived = "received";

// Causes of a failed transfer (after "transfer failed: ").
inline constexpr const char* badHeader = "not a plix stream";
inline constexpr const char* handshakeTimedOut = "the peer did not answer the key exchange in time";
inline constexpr const char* invalidShare = "the peer's key share is not valid";
// A commitment fixes the share before it is shown, so one that does not match it was chosen or
// altered afterwards, and the exchange must not go on with it.
inline constexpr const char* unlikeCommitment = "the sender revealed a key share other than the one it committed to";
inline constexpr const char* sizeMismatch = "stream size differs from the announced size";
inline constexpr const char* truncated = "the stream ended early";
inline constexpr const char* connectionLost = "connection lost: %s";
inline constexpr const char* peerClosed = "the peer closed the connection";
inline constexpr const char* nacked = "the receiver reported a failed transfer";
inline constexpr const char* peerSilent = "the peer went silent: nothing came from it for %s seconds";
// The whole stream is out by then, but without a verdict the sender cannot tell whether it was
// stored, so this counts as a failure and not as success.
inline constexpr const char* noVerdict =
    "the receiver sent no verdict: nothing came from it for %s seconds after the stream's end";

// Causes of a failed sealed transfer (after "transfer failed: ").
inline constexpr const char* frameLength = "frame length out of bounds";
// Lists several causes because a failed authentication check shows only that the frame is not the
// expected one, not why.
inline constexpr const char* frameForged =
    "a frame failed authentication: altered, out of order, replayed or from another session";
inline constexpr const char* frameMalformed = "malformed frame";
inline constexpr const char* frameMisdirected = "a frame of a kind this side does not receive";
// With secondHeader and frameAfterEnd this states the order of a stream: one header, before the
// other frames, and nothing after the end.
inline constexpr const char* noHeader = "a frame before the stream's header";
inline constexpr const char* secondHeader = "a second stream header";
inline constexpr const char* frameAfterEnd = "a frame after the end of the stream";
// Starting the counter again would give two frames of one session the same number, so the transfer
// fails when it runs out.
inline constexpr const char* framesExhausted = "more frames than the counter allows";

// Folders and several files (the archive).
inline constexpr const char* noTopLevelName = "plix: %s has no name to send it under";
// For the paths a/notes and b/notes it reads "a/notes and b/notes would both be sent as notes":
// only the last component travels, and two equal ones would collide at the receiver.
inline constexpr const char* sameTopLevelName = "plix: %s and %s would both be sent as %s";
// The sender leaves such an entry out and goes on, whereas a receiver that meets one in an archive
// refuses it with specialEntry.
inline constexpr const char* skippedSpecial = "plix: skipping %s: not a file, folder or symbolic link";
inline constexpr const char* archiveFailed = "plix: cannot write the archive: %s";
inline constexpr const char* archiveRefused = "plix: refused %s in the archive: %s";
inline constexpr const char* archiveDamaged = "plix: the archive is damaged: %s";
inline constexpr const char* archiveUnlike = "plix: the archive does not match its announced contents: %s";
inline constexpr const char* nameExists = "plix: %s exists already";
inline constexpr const char* moreExist = "plix: and %s more names exist already";
// One yes covers the names listed before it and those that moreExist only counts.
inline constexpr const char* replacePrompt = "plix: replace what exists (a folder with everything in it)? [y/N] ";
inline constexpr const char* notReplacing =
    "plix: nothing replaced, nothing received: give --overwrite to replace, or receive into another folder";
inline constexpr const char* nothingToSend = "plix: nothing to send";
// The offer, shown before anything the sender named is stored.
inline constexpr const char* offeredArchive =
    "plix: the sender offers %s files, folders and links, %s of content, to store in %s under these names:";
inline constexpr const char* offeredFile = "plix: the sender offers a file of %s, to store in %s under this name:";
inline constexpr const char* offeredName = "plix:   %s";
// Points the name out because a plain directory listing does not show it, so the user might not
// notice later what was stored.
inline constexpr const char* offeredDotName = "plix:   %s   (hidden: the name begins with a dot)";
inline constexpr const char* offeredMore = "plix:   and %s more names";
// Fills the size's place in offeredArchive and offeredFile, ending with the exact count. When none
// was announced unknownSize takes that place, and the line reads "a file of a size not told".
inline constexpr const char* offerSize = "%s (%s bytes)";
inline constexpr const char* unknownSize = "a size not told";
inline constexpr const char* acceptPrompt = "plix: accept? [y/N] ";
inline constexpr const char* offerDeclined = "plix: nothing received: the offer was not accepted";
// Differs from offerDeclined in that nobody was asked, so it names the option that would have
// answered.
inline constexpr const char* offerUnasked =
    "plix: nothing received: there is no terminal to ask whether to accept the offer: give --yes to accept it "
    "without asking";
inline constexpr const char* noRoom = "plix: nothing received: %s has %s free, less than the %s offered";
// The mirror of archiveIntoFile: a nameless stream needs a file or standard output, several
// entries need a folder or standard output.
inline constexpr const char* unnamedIntoFolder =
    "plix: the sender sent a stream with no name, which cannot go into a folder: give a file to store it as, or - "
    "for standard output";
inline constexpr const char* archiveIntoFile =
    "plix: the sender sent folders or several files: give a folder to store them in, or - for their tar stream";
inline constexpr const char* badFileName = "plix: refused the file name %s: not a name a folder can hold";
inline constexpr const char* commitFailed = "plix: cannot move %s into place: %s";
inline constexpr const char* stagingMoved =
    "plix: the folder %s that the archive was unpacked into was moved or replaced meanwhile: nothing is stored";
// Why an archive's entry is refused (after "refused NAME in the archive: ").
inline constexpr const char* absoluteName = "an absolute path";
// In docs/../../x the two ".." climb above the folder being unpacked into, so a name with such a
// component is refused and not resolved.
inline constexpr const char* dotDotName = "a . or .. component";
inline constexpr const char* emptyName = "an empty name";
inline constexpr const char* longName = "a name longer than %s bytes";
inline constexpr const char* specialEntry = "a device file, FIFO or socket";
inline constexpr const char* strayLink = "a hard link to a name that is no file of the archive";
// Otherwise an entry top/out that links to ../../etc would let a later top/out/x be written
// outside the destination. A link top/a/l to ../b stays within top and may be stored.
inline constexpr const char* linkLeadsOut =
    "a symbolic link whose target is absolute or leads outside its top-level folder";
// The user accepted the names shown in the offer, so a further one has nobody's consent.
inline constexpr const char* unannouncedName = "a name that was not announced";
// How the archive differs from its announced contents.
inline constexpr const char* entryCountDiffers = "%s entries announced, %s received";
inline constexpr const char* byteCountDiffers = "%s content bytes announced, %s received";
// Can be said as soon as the count is passed, at the sixth entry when five were announced;
// entryCountDiffers also covers too few, which shows only at the end.
inline constexpr const char* moreEntries = "more than the %s entries announced";
inline constexpr const char* moreBytes = "more than the %s content bytes announced";
inline constexpr const char* missingName = "a top-level name that was announced is missing";
inline constexpr const char* malformedManifest = "malformed list of names";
// Going on with an archive cut off in an earlier run.
inline constexpr const char* journalRefused = "plix: cannot go on with the folder received before: %s";
inline constexpr const char* journalDamaged = "what was kept of it is damaged";
inline constexpr const char* journalOffset = "the sender goes on from where nothing was kept";
inline constexpr const char* archiveEndsInEntry = "it ends within an entry";

// SIGINT and SIGTERM: this side's last line, and the peer's.
inline constexpr const char* interruptedTold = "plix: interrupted by %s: the transfer is cancelled, and the %s was told";
// Takes the signal's name and the peer's role. Being unable to tell the peer does not change that
// this side cancels.
inline constexpr const char* interruptedUntold =
    "plix: interrupted by %s: the transfer is cancelled; the %s could not be told";
// Only adds the prefix: the receiver fills it with senderCancelled, the sender with
// receiverCancelled.
inline constexpr const char* peerCancelledIt = "plix: %s";
inline constexpr const char* senderCancelled =
    "the sender cancelled the transfer (it was interrupted): nothing was stored";
inline constexpr const char* receiverCancelled =
    "the receiver cancelled the transfer (it was interrupted) and stored nothing";

// Stands where a message expects a path: readInput then gives "plix: cannot read standard input:
// ..." followed by the cause.
inline constexpr const char* standardInput = "standard input";
inline constexpr const char* standardOutput = "standard output";

// The relay's own format rules.
template <class... Args>
std::string fill(std::string_view format, const Args&... args) {
    return plix::fmt(format, args...);
}

}  // namespace plix::client::texts
