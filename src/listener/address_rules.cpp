/*
 * Turns the text of a listen address, and the system texts that callers pass in, into a host, a
 * port and a backlog. An address goes through splitHostPort first; its port text then goes to
 * parsePort, which turns to servicePort for a text that is not a number. Both return the cause of
 * a failure as text, and their out parameters count only when that text is empty. Values are
 * bounded while they are read, so a long run of digits cannot overflow. No state is kept between
 * calls.
 */
#include "listener/address_rules.hpp"

#include "messages/fmt.hpp"
#include "messages/texts.hpp"

#include <vector>

namespace plix {

using ascii::allDigits;
using ascii::digitsValue;
using ascii::equalsIgnoringCase;
using ascii::isDigit;

namespace {

constexpr long backlogLimit = 16777215;  // this number and above are not a backlog
constexpr int oldKernelBacklogCap = 65535;

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (true) {
        i = line.find_first_not_of(" \t\r", i);
        if (i == std::string_view::npos) return out;
        std::size_t end = line.find_first_of(" \t\r", i);
        out.push_back(line.substr(i, end == std::string_view::npos ? end : end - i));
        if (end == std::string_view::npos) return out;
        i = end;
    }
}

// "4.0.9" is older and "4.19-rc1" is not: the minor number ends at its first non-digit. A release
// without a dot, the empty one included, counts as old, which at worst gives a smaller backlog.
bool kernelOlderThan4_1(std::string_view release) {
    std::size_t dot = release.find('.');
    if (dot == std::string_view::npos) return true;
    std::string_view major = release.substr(0, dot);
    std::string_view rest = release.substr(dot + 1);
    std::string_view minor = rest.substr(0, rest.find_first_not_of("0123456789"));
    if (!allDigits(major) || !allDigits(minor)) return true;  // unknown: take the safe side
    long ma = digitsValue(major, 1000), mi = digitsValue(minor, 1000);
    return ma < 4 || (ma == 4 && mi < 1);
}

}  // namespace

std::string splitHostPort(const std::string& addr, std::string& host, std::string& port) {
    std::size_t colon;
    if (!addr.empty() && addr[0] == '[') {
        std::size_t close = addr.find(']');
        // In "[::1]:80" the bracket closes at index 4, so the host is the 3 characters from index
        // 1, "::1", and the colon is at 5.
        if (close == std::string::npos) return fmt(texts::addressMissingBracket, addr);
        if (close + 1 == addr.size() || addr[close + 1] != ':') return fmt(texts::addressMissingPort, addr);
        host = addr.substr(1, close - 1);
        colon = close + 1;
    } else {
        // The last colon parts the port, so an IPv6 address without brackets such as "::1:80"
        // leaves "::1" as host and is refused by the next check.
        colon = addr.rfind(':');
        if (colon == std::string::npos) return fmt(texts::addressMissingPort, addr);
        host = addr.substr(0, colon);
        if (host.find(':') != std::string::npos) return fmt(texts::addressTooManyColons, addr);
        if (host.find(']') != std::string::npos) return fmt(texts::addressUnexpectedClose, addr);
    }
    port = addr.substr(colon + 1);
    if (host.find('[') != std::string::npos || port.find('[') != std::string::npos)
        return fmt(texts::addressUnexpectedOpen, addr);
    if (port.find(']') != std::string::npos) return fmt(texts::addressUnexpectedClose, addr);
    if (port.find(':') != std::string::npos) return fmt(texts::addressTooManyColons, addr);
    return "";
}

std::string parsePort(const std::string& text, const std::function<std::string()>& services, int& port) {
    if (text.empty()) {
        port = 0;
        return "";
    }
    // A negative number is given 65536, just out of range, so that "-1" is reported as an invalid
    // port and not looked up as a service name.
    bool negative = text[0] == '-' && allDigits(std::string_view(text).substr(1));
    if (negative || allDigits(text)) {
        long v = negative ? 65536 : digitsValue(text, 65535);
        if (v > 65535) return fmt(texts::addressInvalidPort, text);
        port = static_cast<int>(v);
        return "";
    }
    std::optional<int> found = servicePort(services(), text);
    if (!found) return fmt(texts::unknownPort, text);
    port = *found;
    return "";
}

int backlogFromText(std::string_view somaxconn, std::string_view kernelRelease) {
    std::size_t digits = 0;
    while (digits < somaxconn.size() && isDigit(somaxconn[digits])) ++digits;
    long n = digitsValue(somaxconn.substr(0, digits), backlogLimit);
    if (n == 0 || n >= backlogLimit) return defaultBacklog;
    // Kernels before 4.1 keep the backlog in 16 bits, where 65536 would wrap to 0.
    if (n > oldKernelBacklogCap && kernelOlderThan4_1(kernelRelease)) return oldKernelBacklogCap;
    return static_cast<int>(n);
}

std::optional<int> servicePort(std::string_view services, std::string_view name) {
    while (!services.empty()) {
        std::size_t end = services.find('\n');
        std::string_view line = services.substr(0, end);
        services = end == std::string_view::npos ? std::string_view() : services.substr(end + 1);

        // In "http 80/tcp www # web" the words are "http", "80/tcp" and "www": word 1 is port and
        // protocol, the others are names. A line that doesn't fit this form is passed over, and
        // the first matching line wins.
        std::vector<std::string_view> w = words(line.substr(0, line.find('#')));
        if (w.size() < 2) continue;
        std::size_t slash = w[1].find('/');
        if (slash == std::string_view::npos || !equalsIgnoringCase(w[1].substr(slash + 1), "tcp")) continue;
        std::string_view number = w[1].substr(0, slash);
        if (!allDigits(number)) continue;
        long port = digitsValue(number, 65535);
        if (port > 65535) continue;
        for (std::size_t i = 0; i < w.size(); ++i)
            if (i != 1 && equalsIgnoringCase(w[i], name)) return static_cast<int>(port);
    }
    return std::nullopt;
}

}  // namespace plix
