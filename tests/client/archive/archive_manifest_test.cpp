// The manifest's encoding, read strictly, and the check for names that
// exist already.
#include "archive/archive_manifest.hpp"
#include "archive_fixture.hpp"
#include "report/progress.hpp"

#include <gtest/gtest.h>

namespace plix::client {
namespace {

// Emits v most significant byte first by shifting from the top byte down to zero. The cast keeps
// the low eight bits of each shift, so be(200, 2) gives 0x00 0xc8, and a value too wide for the
// given bytes loses its high part.
std::string be(std::uint64_t v, int bytes) {
    std::string out;
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
    return out;
}

std::string named(std::string_view name) { return be(name.size(), 2) + std::string(name); }

// A manifest put together by hand: version, bytes, entries, count, names.
std::string manifestBytes(std::uint64_t bytes, std::uint64_t entries, std::uint64_t count, const std::string& names,
                          char version = 1) {
    // The fixed part takes 1 + 8 + 8 + 4 = 21 bytes. count is written as given and not checked
    // against names, which lets a test state a false one.
    return std::string(1, version) + be(bytes, 8) + be(entries, 8) + be(count, 4) + names;
}

TEST(archiveManifest, roundTrip) {
    // 255 bytes is the longest name accepted, and 1 << 40 does not fit in 32 bits, so a total cut
    // to that width would show.
    archiveManifest m{{"photos", "a b", std::string("\xff\n", 2), std::string(255, 'x')}, 1ull << 40, 12345};
    std::string bytes = encodeManifest(m);
    EXPECT_EQ(bytes.substr(0, 21), manifestBytes(1ull << 40, 12345, 4, ""));
    std::optional<archiveManifest> back = decodeManifest(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->names, m.names);
    EXPECT_EQ(back->totalBytes, m.totalBytes);
    EXPECT_EQ(back->entries, m.entries);
}

TEST(archiveManifest, malformedIsRefused) {
    std::string good = manifestBytes(10, 2, 2, named("a") + named("b"));
    // Each row below departs from a valid form, so a refusal means little unless this one decodes.
    ASSERT_TRUE(decodeManifest(good));
    struct row {
        const char* what;
        std::string bytes;
    };
    // good is 27 bytes: 21 fixed, then three for each name. Cutting at 22 therefore leaves half of
    // the first length. The row with too many names claims 1 << 32 entries so that it does not
    // also break the rule that entries cover names.
    const row rows[] = {
        {"empty", ""},
        {"cut in the fixed part", good.substr(0, 20)},
        {"cut in a name", good.substr(0, good.size() - 1)},
        {"cut in a length", good.substr(0, 22)},
        {"a byte after", good + "x"},
        {"another version", manifestBytes(10, 2, 2, named("a") + named("b"), 2)},
        {"no names", manifestBytes(0, 0, 0, "")},
        {"more names than said", manifestBytes(10, 2, 1, named("a") + named("b"))},
        {"fewer names than said", manifestBytes(10, 3, 3, named("a") + named("b"))},
        {"too many names", manifestBytes(0, 1ull << 32, maxManifestNames + 1, named("a"))},
        {"fewer entries than names", manifestBytes(10, 1, 2, named("a") + named("b"))},
        {"an empty name", manifestBytes(0, 1, 1, named(""))},
        {"a name of 256 bytes", manifestBytes(0, 1, 1, named(std::string(256, 'x')))},
        {"a slash", manifestBytes(0, 1, 1, named("a/b"))},
        {"a NUL", manifestBytes(0, 1, 1, named(std::string("a\0b", 3)))},
        {"dot", manifestBytes(0, 1, 1, named("."))},
        {"dot dot", manifestBytes(0, 1, 1, named(".."))},
        {"a name twice", manifestBytes(0, 2, 2, named("a") + named("a"))},
        {"a length past the end", manifestBytes(0, 1, 1, be(200, 2) + "abc")},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_FALSE(decodeManifest(r.bytes));
    }
    EXPECT_THROW(encodeManifest({{"a/b"}, 0, 1}), std::invalid_argument);
    EXPECT_THROW(encodeManifest({{}, 0, 0}), std::invalid_argument);
}

TEST(archiveManifest, shownNamesAreQuotedAndCut) {
    // Controls, invisible format characters and bad bytes come out as escapes, while the no-break
    // space and U+2010 stay as they are. The literal is split after \x9b because the hex escape
    // would otherwise take in the following 1.
    const std::pair<std::string, std::string> cases[] = {
        {"a\nb", "\"a\\nb\""},
        {"\x1b[1;31mred\x1b]0;title\x07", "\"\\u001b[1;31mred\\u001b]0;title\\u0007\""},
        {"del\x7f csi\xc2\x9b"
         "1m c1\xc2\x80 nbsp\xc2\xa0",
         "\"del\\u007f csi\\u009b1m c1\\u0080 nbsp\xc2\xa0\""},
        {"bad\xff", "\"bad\\ufffd\""},
        {"invoice\u202efdp.exe", "\"invoice\\u202efdp.exe\""},
        {"\u061c\u200b\u2066\ufeff\u2010", "\"\\u061c\\u200b\\u2066\\ufeff\u2010\""},
    };
    for (const auto& [name, shown] : cases) EXPECT_EQ(shownName(name), shown) << name;
    std::string shown = shownName(std::string(10000, 'x'));
    EXPECT_LT(shown.size(), 210u);
    EXPECT_TRUE(shown.ends_with("..."));
}

TEST(archiveClashes, existingNamesIncludingDanglingLinks) {
    tree::tempDir dir;
    tree::writeFile(dir / "file", "x");
    tree::makeFolder(dir / "folder");
    // The link's target does not exist, so a lookup that followed it would report the name as
    // free.
    ASSERT_EQ(::symlink("nowhere", (dir / "dangling").c_str()), 0);
    std::vector<std::string> asked = {"new", "folder", "dangling", "file", "other"};
    tree::openFolder in(dir.path());
    // Clashes come back in the order asked; sorted, dangling would come first.
    EXPECT_EQ(clashes(in.fd(), asked), (std::vector<std::string>{"folder", "dangling", "file"}));
    EXPECT_EQ(clashes(in.fd(), {"new"}), std::vector<std::string>{});
}

}  // namespace
}  // namespace plix::client
