/*
 * Finds the settings that do not come from an option: a config file is read into memory whole,
 * split into numbered key and value lines, and each setting is then looked up in the environment
 * first and in those lines second. Reading and parsing share one result type, so a read error and
 * a bad line reach the caller the same way, as finished text. The functions keep no state between
 * calls; the caller carries the path and the parsed lines from one to the next.
 */
#include "cli/settings.hpp"

#include "messages/sys_message.hpp"
#include "report/client_texts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace plix::client {
namespace {

// A config file holds a few short lines; anything larger is not one.
constexpr std::size_t maxConfigBytes = 64 * 1024;

// A key missing from this list is refused by parseConfig, so a new setting must be added here
// before a file may hold it.
constexpr std::string_view knownKeys[] = {texts::relayKey, texts::deviceIdKey};

// The carriage return counts as space so that a file with CRLF line ends parses like one with LF.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

std::string lineError(const std::string& path, int line, const std::string& why) {
    return texts::fill(texts::configBadLine, path, std::to_string(line), why);
}

// A relative or empty value counts as unset: the first character of an empty string is its
// terminator, not a slash.
std::optional<std::string> absoluteVariable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return value;
}

}  // namespace

std::variant<std::vector<configLine>, std::string> parseConfig(std::string_view text, const std::string& path) {
    std::vector<configLine> lines;
    int number = 0;
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        const std::string_view raw = text.substr(0, lf);
        // The last line may lack its LF; then the whole rest is consumed, which ends the loop.
        text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
        ++number;
        const std::string_view line = trimmed(raw);
        if (line.empty() || line.starts_with('#')) continue;
        const std::size_t eq = line.find('=');
        const std::string key(trimmed(line.substr(0, eq)));
        // Without "=", key holds the whole line. This check must come before the value is cut out,
        // where eq + 1 would wrap to 0.
        if (eq == std::string_view::npos || key.empty()) return lineError(path, number, texts::configNoEquals);
        const std::string value(trimmed(line.substr(eq + 1)));
        // Tested ahead of the known keys, so that the user learns why the code is refused instead
        // of reading that the key is unknown.
        if (key == texts::codeKey) return lineError(path, number, texts::configHoldsCode);
        if (std::find(std::begin(knownKeys), std::end(knownKeys), key) == std::end(knownKeys))
            return lineError(path, number, texts::fill(texts::configUnknownKey, key));
        if (value.empty()) return lineError(path, number, texts::fill(texts::configNoValue, key));
        for (const configLine& before : lines)
            if (before.key == key)
                return lineError(path, number, texts::fill(texts::configTwice, key, std::to_string(before.line)));
        lines.push_back({key, value, number});
    }
    return lines;
}

std::optional<std::string> configPath() {
    if (auto home = absoluteVariable("XDG_CONFIG_HOME")) return *home + "/plix/config";
    if (auto home = absoluteVariable("HOME")) return *home + "/.config/plix/config";
    return std::nullopt;
}

std::variant<std::vector<configLine>, std::string> readConfig(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A missing file is the normal case of a user without settings, so it gives no lines and no
    // error.
    if (fd < 0 && errno == ENOENT) return std::vector<configLine>{};
    std::string text;
    int err = fd < 0 ? errno : 0;
    char buf[4096];
    while (err == 0) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        // The size is checked after each read, so text exceeds the limit by at most one buffer
        // before the loop stops.
        if (text.size() > maxConfigBytes) err = EFBIG;
    }
    if (fd >= 0) ::close(fd);
    // The cause was saved in err, so a close that changes errno cannot alter the message.
    if (err != 0) return texts::fill(texts::configUnreadable, path, sysMessage(err));
    return parseConfig(text, path);
}

setting settingOf(std::string_view key, const char* variable, const std::vector<configLine>& file,
                  const std::string& path, setting fallback) {
    if (const char* value = std::getenv(variable); value != nullptr && *value != '\0')
        return {value, texts::fill(texts::fromNamed, variable)};
    // At most one line can match, since parseConfig refuses a key given twice.
    for (const configLine& line : file)
        if (line.key == key) return {line.value, texts::fill(texts::fromConfig, path, std::to_string(line.line))};
    return fallback;
}

}  // namespace plix::client
