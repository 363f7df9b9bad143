// The config file's reader and the order in which a setting's sources count.
#include "cli/settings.hpp"
#include "report/client_texts.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

namespace plix::client {
namespace {

// Just a label for parseConfig, which gets its text from the test; the expected errors and origins
// repeat it.
constexpr const char* path = "/home/u/.config/plix/config";

// Unwraps the result for texts that should parse. An error is reported as a failure and becomes an
// empty list, so the caller can go on without a bad variant access.
std::vector<configLine> parsed(std::string_view text) {
    auto result = parseConfig(text, path);
    if (auto* error = std::get_if<std::string>(&result)) {
        ADD_FAILURE() << *error;
        return {};
    }
    return std::get<std::vector<configLine>>(result);
}

TEST(ConfigFile, KeyValueLinesCommentsAndBlankLines) {
    const auto lines = parsed(
        "# where my relay runs\n"
        "\n"
        "  relay =  relay.example.org:11883  \r\n"
        "\t# device-id = not this\n"
        "device-id=laptop of Ann = me\n"  // the first = splits
        "   \n");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].key, "relay");
    // The blanks on both sides are gone, and so is the carriage return before the newline.
    EXPECT_EQ(lines[0].value, "relay.example.org:11883");
    EXPECT_EQ(lines[0].line, 3);
    EXPECT_EQ(lines[1].key, "device-id");
    EXPECT_EQ(lines[1].value, "laptop of Ann = me");
    EXPECT_EQ(lines[1].line, 5);
    EXPECT_TRUE(parsed("").empty());
    EXPECT_EQ(parsed("relay = a:1").size(), 1u);  // no LF at the end
}

TEST(ConfigFile, ABadLineIsAnErrorThatNamesTheFileAndTheLine) {
    struct caseRow {
        const char* text;
        std::string error;
    } cases[] = {
        {"relay a:1\n", "line 1: not a key = value line"},
        {"# fine\nrelay = a:1\nRelay = b:2\n", "line 3: unknown key Relay: the keys are relay and device-id"},
        {"overwrite = yes\n", "line 1: unknown key overwrite"},
        {"= a:1\n", "line 1: not a key = value line"},
        {"\n\ndevice-id =\n", "line 3: device-id has no value"},
        {"relay = a:1\n\nrelay = b:2\n", "line 3: relay is set already on line 1"},
        {"code = 826918-4021-3377\n", "line 1: the code is never read from a file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto result = parseConfig(c.text, path);
        ASSERT_TRUE(std::holds_alternative<std::string>(result));
        const auto& error = std::get<std::string>(result);
        // Compared as a prefix, so a row may stop early: the one for overwrite leaves out the list
        // of keys that the row for Relay spells out.
        EXPECT_TRUE(error.starts_with(std::string(path) + " " + c.error)) << error;
        // Looks for the middle group of the code in the last row; an error that quoted the
        // offending line would fail here.
        EXPECT_EQ(error.find("4021"), std::string::npos) << "a code in the file is repeated: " << error;
    }
}

TEST(ConfigFile, AMissingFileIsNoneAndAnUnreadableOneIsAnError) {
    auto missing = readConfig("/nonexistent/plix/config");
    ASSERT_TRUE(std::holds_alternative<std::vector<configLine>>(missing));
    EXPECT_TRUE(std::get<std::vector<configLine>>(missing).empty());
    // A folder exists but can't be read as a file, whoever runs the test, which a file without
    // read permission would not ensure for root.
    auto folder = readConfig("/");
    ASSERT_TRUE(std::holds_alternative<std::string>(folder));
    EXPECT_TRUE(std::get<std::string>(folder).starts_with("cannot read the config file /: "))
        << std::get<std::string>(folder);
}

TEST(ConfigFile, TheVariableComesBeforeTheFileWhichComesBeforeTheDefault) {
    const std::vector<configLine> file{{"relay", "file.example:1", 4}};
    const setting fallback{"localhost:11883", texts::builtIn};
    constexpr const char* variable = "PLIX_SETTINGS_TEST_RELAY";
    struct caseRow {
        const char* env;  // nullptr: unset
        bool inFile;
        std::string value, origin;
    } cases[] = {
        {"env.example:2", true, "env.example:2", "from PLIX_SETTINGS_TEST_RELAY"},
        {"", true, "file.example:1", std::string("from ") + path + " line 4"},  // empty is unset
        {nullptr, true, "file.example:1", std::string("from ") + path + " line 4"},
        {nullptr, false, "localhost:11883", "built in"},
        {"env.example:2", false, "env.example:2", "from PLIX_SETTINGS_TEST_RELAY"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.env ? c.env : "(unset)") << " " << c.inFile);
        // An empty string leaves the variable set, which differs from unsetting it; the second and
        // third rows expect the file's value in both cases.
        if (c.env)
            ::setenv(variable, c.env, 1);
        else
            ::unsetenv(variable);
        const setting s = settingOf("relay", variable, c.inFile ? file : std::vector<configLine>{}, path, fallback);
        EXPECT_EQ(s.value, c.value);
        EXPECT_EQ(s.origin, c.origin);
    }
    ::unsetenv(variable);
}

TEST(ConfigFile, FoundUnderXdgConfigHomeElseUnderHome) {
    struct caseRow {
        const char* xdg;
        const char* home;
        std::optional<std::string> found;
    } cases[] = {
        {"/x/conf", "/home/u", "/x/conf/plix/config"},
        {"relative/conf", "/home/u", "/home/u/.config/plix/config"},  // a relative one is ignored
        {nullptr, "/home/u", "/home/u/.config/plix/config"},
        {nullptr, nullptr, std::nullopt},
    };
    // Copied into strings at once, because the setenv calls below may invalidate the pointers that
    // getenv returned.
    const std::string xdg = getenv("XDG_CONFIG_HOME") ? getenv("XDG_CONFIG_HOME") : "";
    const std::string home = getenv("HOME") ? getenv("HOME") : "";
    for (const auto& c : cases) {
        c.xdg ? ::setenv("XDG_CONFIG_HOME", c.xdg, 1) : ::unsetenv("XDG_CONFIG_HOME");
        c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
        // With neither variable set there is no folder to build a path from, so the last row
        // expects nullopt instead of a relative path.
        EXPECT_EQ(configPath(), c.found) << (c.xdg ? c.xdg : "(unset)");
    }
    // The environment belongs to the whole process: without this, later tests would run with both
    // variables unset, as the last row leaves them.
    xdg.empty() ? ::unsetenv("XDG_CONFIG_HOME") : ::setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
    home.empty() ? ::unsetenv("HOME") : ::setenv("HOME", home.c_str(), 1);
}

}  // namespace
}  // namespace plix::client
