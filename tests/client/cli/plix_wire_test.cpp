// What real plix send and plix receive put on the wire, seen and tampered
// with by a relay the test plays (recording_relay.hpp).
#include "client/cli/plix_dir_test.hpp"
#include "client/cli/plix_process.hpp"
#include "client/cli/recording_relay.hpp"
#include "pake/cpace.hpp"
#include "report/client_texts.hpp"
#include "secure/sealed_frames.hpp"
#include "session/handshake.hpp"
#include "support/wire.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

namespace plix::test {
namespace {

namespace pc = plix::client;
constexpr std::size_t window = 16;
constexpr const char* theCode = "123456-4021-3377";

// A file of 5 full chunks and a short one: frames 0 (the header), 1 to 6
// (data) and 7 (the end), as the sender reads a regular file in one go.
constexpr std::size_t fileSize = 5 * pc::maxSealedChunk + 1000;
constexpr std::size_t lastData = 6, endFrame = 7;

std::uint64_t prefixOf(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Whether some run of `window` bytes of needles occurs in haystack.
bool shareAWindow(std::string_view needles, std::string_view haystack) {
    if (needles.size() < window || haystack.size() < window) return false;
    std::vector<std::uint64_t> seen;
    for (std::size_t i = 0; i + window <= haystack.size(); ++i) seen.push_back(prefixOf(haystack.data() + i));
    std::sort(seen.begin(), seen.end());
    for (std::size_t i = 0; i + window <= needles.size(); ++i) {
        if (!std::binary_search(seen.begin(), seen.end(), prefixOf(needles.data() + i))) continue;
        // A prefix seen: look for the whole run.
        if (haystack.find(needles.substr(i, window)) != std::string_view::npos) return true;
    }
    return false;
}

class PlixWire : public plixDirTest {
protected:
    struct statuses {
        int sender, receiver;
        std::string sent, received;  // what each wrote on standard error
    };

    // One transfer of `in` to `out` through relay, with the codes given.
    statuses transfer(recordingRelay& relay, const std::string& senderCode = theCode,
                      const std::string& receiverCode = theCode) {
        // A stream cut short is not resumed here: the tampering itself is told.
        plixProcess receiver(dir_, {"receive", "--relay", relay.address(), "--reconnect-limit", "0", "--overwrite",
                                    receiverCode, path("out")});
        plixProcess sender(dir_,
                           {"send", "--relay", relay.address(), "--reconnect-limit", "0", senderCode, path("in")});
        statuses s{sender.waitExit(), receiver.waitExit(), "", ""};
        s.sent = sender.stderrText();
        s.received = receiver.stderrText();
        return s;
    }
};

TEST_F(PlixWire, TheRelayedBytesShowNoPlaintextAndTwoTransfersShareNothing) {
    const std::string data = pattern(1 << 20, 11);
    writeFile(path("in"), data);
    std::string recorded[2];
    for (auto& r : recorded) {
        recordingRelay relay;
        auto s = transfer(relay);
        ASSERT_EQ(s.sender, 0) << s.sent;
        ASSERT_EQ(s.receiver, 0) << s.received;
        EXPECT_TRUE(readFile(path("out")) == data);
        EXPECT_GT(relay.fromSender().size(), data.size());
        EXPECT_FALSE(shareAWindow(data, relay.fromSender()));
        EXPECT_FALSE(shareAWindow(data, relay.fromReceiver()));
        r = relay.fromSender();
        EXPECT_EQ(r.substr(0, 4), std::string("PLX") + static_cast<char>(pc::streamVersion));
    }
    // The same file under the same code: nothing in common but the opening "PLX" and the version.
    EXPECT_FALSE(shareAWindow(std::string_view(recorded[0]).substr(4), std::string_view(recorded[1]).substr(4)));
}

TEST_F(PlixWire, AWrongSecretEndsTheExchangeBeforeAnyStreamByte) {
    writeFile(path("in"), pattern(fileSize, 12));
    recordingRelay relay;
    auto s = transfer(relay, "123456-4021-3377", "123456-4021-3378");
    EXPECT_EQ(s.sender, 7) << s.sent;
    EXPECT_EQ(s.receiver, 7) << s.received;
    // The sender's commitment, then its share and tag; the receiver's share,
    // then its refusal of the tag.
    EXPECT_EQ(relay.fromSender().size(),
              4 + pc::sidSize + pc::commitmentSize + pc::cpace::pointSize + pc::confirmTagSize);
    EXPECT_EQ(relay.fromReceiver().size(), 4 + pc::cpace::pointSize + 1);
    EXPECT_EQ(relay.fromReceiver().back(), pc::refusalByte);
    EXPECT_EQ(dataFiles(), std::vector<std::string>{"in"});
}

std::string flipped(std::string_view frame) {
    std::string f(frame);
    f[f.size() / 2] ^= 0x20;
    return f;
}

TEST_F(PlixWire, EveryTamperingIsRefusedAndBothEndsAreTold) {
    using hook = recordingRelay::frameHook;
    const std::string data = pattern(fileSize, 13);
    writeFile(path("in"), data);
    auto onFrame = [](std::size_t at, std::function<std::string(std::string_view)> change) -> hook {
        return [at, change](std::size_t k, std::string_view frame, std::string& out) {
            out = k == at ? change(frame) : std::string(frame);
            return true;
        };
    };
    auto cutAt = [](std::size_t at, std::size_t keep) -> hook {
        return [at, keep](std::size_t k, std::string_view frame, std::string& out) {
            out = k == at ? frame.substr(0, keep) : frame;
            return k != at;
        };
    };
    std::string held;  // the frame that a swap holds back
    hook swapOneAndTwo = [&held](std::size_t k, std::string_view frame, std::string& out) {
        if (k == 1)
            held = frame;
        else
            out = k == 2 ? std::string(frame) + held : std::string(frame);
        return true;
    };
    // The receiver's verdict is its only frame of 22 bytes (the length, the
    // kind, its byte and the tag); its probes have no byte.
    hook flipVerdict = [](std::size_t, std::string_view frame, std::string& out) {
        out = frame.size() == 22 ? flipped(frame) : std::string(frame);
        return true;
    };
    const std::string forged = pc::texts::fill(pc::texts::transferFailed, pc::texts::frameForged);
    const std::string truncated = pc::texts::fill(pc::texts::transferFailed, pc::texts::truncated);
    const std::string nacked = pc::texts::fill(pc::texts::transferFailed, pc::texts::nacked);
    const std::string anyFailure = pc::texts::fill(pc::texts::transferFailed, "");
    struct caseRow {
        const char* name;
        hook toReceiver, toSender;
        int receiverStatus;
        std::string receiverSays;
        int senderStatus;
        std::string senderSays;
    } cases[] = {
        {"a flipped byte in the header", onFrame(0, flipped), {}, 6, forged, 6, nacked},
        {"a flipped byte in a data frame", onFrame(2, flipped), {}, 6, forged, 6, nacked},
        {"a flipped byte in the end", onFrame(endFrame, flipped), {}, 6, forged, 6, nacked},
        {"a dropped frame", onFrame(2, [](std::string_view) { return std::string(); }), {}, 6, forged, 6, nacked},
        {"two frames swapped", swapOneAndTwo, {}, 6, forged, 6, nacked},
        {"a frame replayed",
         onFrame(1, [](std::string_view f) { return std::string(f) + std::string(f); }),
         {},
         6,
         forged,
         6,
         nacked},
        {"the stream truncated in a frame", cutAt(3, 1000), {}, 6, truncated, 6, anyFailure},
        {"the stream cut before the final chunk", cutAt(lastData, 0), {}, 6, truncated, 6, anyFailure},
        // The receiver has stored an intact stream; only the sender cannot know it.
        {"a flipped byte in the verdict",
         {},
         flipVerdict,
         0,
         pc::texts::fill(pc::texts::received, std::to_string(fileSize)),
         6,
         forged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path("out"), "old content");
        recordingRelay relay(c.toReceiver, c.toSender);
        auto s = transfer(relay);
        EXPECT_EQ(s.receiver, c.receiverStatus);
        EXPECT_NE(s.received.find(c.receiverSays + "\n"), std::string::npos) << s.received;
        EXPECT_EQ(s.sender, c.senderStatus);
        EXPECT_NE(s.sent.find(c.senderSays), std::string::npos) << s.sent;
        EXPECT_TRUE(readFile(path("out")) == (c.receiverStatus == 0 ? data : "old content"));
        EXPECT_EQ(dataFiles(), (std::vector<std::string>{"in", "out"}));
    }
}

// Cut or altered at any point, a stream several times longer than what the
// two ends hold in flight ends the same way each time: both ends fail, and
// the receiver stores nothing, be it a file or a folder. The points are
// drawn anew each run; the seed is in the trace.
TEST_F(PlixWire, AStreamCutOrAlteredAnywhereEndsTheSameWay) {
    using hook = recordingRelay::frameHook;
    constexpr std::size_t size = 12 << 20;  // 192 data frames of the file, 12 batches
    constexpr std::size_t dataFrames = size / pc::maxSealedChunk;
    const std::string data = pattern(size, 17);
    writeFile(path("in"), data);
    std::filesystem::create_directory(path("tree"));
    for (int i = 0; i < 3; ++i) writeFile(path("tree/f" + std::to_string(i)), pattern(size / 3, 20 + i));
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 draw(seed);
    const std::string forged = pc::texts::fill(pc::texts::transferFailed, pc::texts::frameForged);
    const std::string truncated = pc::texts::fill(pc::texts::transferFailed, pc::texts::truncated);
    for (int round = 0; round < 12; ++round) {
        const bool folder = round % 2 == 1;
        const bool cut = round % 4 < 2;
        const std::size_t at = std::uniform_int_distribution<std::size_t>(1, dataFrames - 1)(draw);
        const std::size_t keep = std::uniform_int_distribution<std::size_t>(0, pc::maxSealedFrame - 1)(draw);
        SCOPED_TRACE(std::string(folder ? "a folder, " : "a file, ") + (cut ? "cut" : "a byte flipped") +
                     " in frame " + std::to_string(at) + (cut ? " after " + std::to_string(keep) + " bytes" : ""));
        const hook meddle = [&](std::size_t k, std::string_view frame, std::string& out) {
            if (k != at) {
                out = frame;
                return true;
            }
            out = cut ? frame.substr(0, std::min(keep, frame.size())) : flipped(frame);
            return !cut;
        };
        std::filesystem::remove_all(path("into"));
        std::filesystem::create_directory(path("into"));
        writeFile(path("out"), "old content");
        recordingRelay relay(meddle);
        plixProcess receiver(dir_, {"receive", "--relay", relay.address(), "--reconnect-limit", "0", "--yes",
                                    "--overwrite", theCode, folder ? path("into") : path("out")});
        plixProcess sender(dir_, {"send", "--relay", relay.address(), "--reconnect-limit", "0", theCode,
                                  folder ? path("tree") : path("in")});
        EXPECT_EQ(sender.waitExit(), 6) << sender.stderrText();
        EXPECT_EQ(receiver.waitExit(), 6) << receiver.stderrText();
        EXPECT_NE(receiver.stderrText().find((cut ? truncated : forged) + "\n"), std::string::npos)
            << receiver.stderrText();
        EXPECT_TRUE(readFile(path("out")) == "old content");
        EXPECT_TRUE(std::filesystem::is_empty(path("into")));
        EXPECT_EQ(dataFiles(), (std::vector<std::string>{"in", "into", "out", "tree"}));
    }
}

}  // namespace
}  // namespace plix::test
