// Every text the server writes: log lines, error replies to clients and the
// usage text. Formats take their arguments through fmt() in fmt.hpp, where
// every "%s" is replaced by the next argument in turn.
#pragma once

namespace plix::texts {

// Command line.
inline constexpr const char* defaultListen = ":11883";
inline constexpr const char* usage =
    "Usage of %s:\n"
    "  -listen string\n"
    "    \tTCP listen address (default \":11883\")\n";
inline constexpr const char* flagNotDefined = "flag provided but not defined: -%s";
inline constexpr const char* flagNeedsArgument = "flag needs an argument: -%s";
inline constexpr const char* badFlagSyntax = "bad flag syntax: %s";

// Server front.
inline constexpr const char* listenFailed = "listen %s: %s";
inline constexpr const char* listening = "plix-relay listening on %s";
inline constexpr const char* acceptError = "accept error: %s";
// The metrics endpoint, when PLIX_RELAY_METRICS names its address.
inline constexpr const char* metricsVariable = "PLIX_RELAY_METRICS";
inline constexpr const char* metricsListenFailed = "metrics listen %s: %s";
inline constexpr const char* metricsListening = "plix-relay serving metrics on %s";
// The proxies trusted to send a PROXY header, from PLIX_RELAY_TRUSTED_PROXIES.
inline constexpr const char* trustedProxiesVariable = "PLIX_RELAY_TRUSTED_PROXIES";
inline constexpr const char* badTrustedProxy = "%s: \"%s\" is not an IP address or CIDR prefix";

// Causes of a failed listen before any socket exists (after "listen tcp: ").
inline constexpr const char* addressMissingPort = "address %s: missing port in address";
inline constexpr const char* addressTooManyColons = "address %s: too many colons in address";
inline constexpr const char* addressMissingBracket = "address %s: missing ']' in address";
inline constexpr const char* addressUnexpectedOpen = "address %s: unexpected '[' in address";
inline constexpr const char* addressUnexpectedClose = "address %s: unexpected ']' in address";
inline constexpr const char* addressInvalidPort = "address %s: invalid port";
inline constexpr const char* addressUnknownZone = "address %s: unknown network interface";
inline constexpr const char* unknownPort = "lookup tcp/%s: unknown port";
inline constexpr const char* lookupFailed = "lookup %s: %s";
inline constexpr const char* lookupNoAddress = "lookup %s: no such host";

// Hello stage.
inline constexpr const char* setDeadlineError = "set deadline: %s";
inline constexpr const char* helloReadError = "hello read error: %s";
inline constexpr const char* clearDeadlineError = "clear deadline: %s";
inline constexpr const char* joinedPair = "%s joined pair %s from %s";
inline constexpr const char* helloTooLong = "hello line too long";

// Pairing stage, registry and relay.
inline constexpr const char* pairedWriteError = "paired write error: %s";
inline constexpr const char* handOverError = "hand-over error: %s";
inline constexpr const char* pairExpired = "pair %s expired";
inline constexpr const char* relayClosed = "relay closed between %s and %s";
inline constexpr const char* unexpectedException = "internal error in %s: %s";
inline constexpr const char* logLinesDropped = "%s log lines dropped: standard error was not being read";

// Error replies sent to clients in a {"type":"error"} message.
inline constexpr const char* invalidHelloJson = "invalid hello json";
inline constexpr const char* badRole = "role must be sender or receiver";
inline constexpr const char* badCode = "code must be 6 digits";
inline constexpr const char* senderAlreadyJoined = "sender already joined code %s";
inline constexpr const char* receiverAlreadyJoined = "receiver already joined code %s";
inline constexpr const char* pairingTimeout = "pairing timeout for code %s";

// Texts of network errors.
inline constexpr const char* eof = "EOF";
inline constexpr const char* ioTimeout = "i/o timeout";
inline constexpr const char* closedConn = "use of closed network connection";

}  // namespace plix::texts
