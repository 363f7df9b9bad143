// The settings a user gives once rather than on every command line: the
// relay and the device id, each taken from its option, else its environment
// variable (PLIX_RELAY, PLIX_DEVICE_ID), else the config file, else the
// built-in default. The config file is $XDG_CONFIG_HOME/plix/config
// (~/.config/plix/config without it): "key = value" lines, "#" comment lines
// and blank lines. It never holds the code.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace plix::client {

// One value and where it came from, as --help shows it.
struct setting {
    std::string value;
    std::string origin;  // "built in", "from PLIX_RELAY", "from PATH line N", ...
};

struct configLine {
    std::string key;
    std::string value;
    int line = 0;
};

// The lines of a config file's text, or the error that names path and the
// first bad line: no "=", an empty key or value, a key plix does not know,
// a key given twice, and "code" (the code is never read from a file).
std::variant<std::vector<configLine>, std::string> parseConfig(std::string_view text, const std::string& path);

// Where the config file is looked for; nothing when neither
// XDG_CONFIG_HOME nor HOME is an absolute path.
std::optional<std::string> configPath();

// The config file's lines; none when the file does not exist; the error when
// it cannot be read or has a bad line.
std::variant<std::vector<configLine>, std::string> readConfig(const std::string& path);

// The setting key by precedence: the variable's value when set and not
// empty, else the file's line, else fallback.
setting settingOf(std::string_view key, const char* variable, const std::vector<configLine>& file,
                  const std::string& path, setting fallback);

}  // namespace plix::client
