// The sealed stream's decoder, fed whatever may arrive once the key exchange
// is done: the frames of a known stream under fixed keys, altered as the
// input says (frames dropped, duplicated, swapped, taken from another session
// or from the other direction; bytes flipped, cut, spliced in or
// overwritten), or any bytes at all; in pieces of sizes the input chooses.
// Whatever comes, every stream byte the decoder yields is the known stream's
// byte at that offset, and the stream is complete only once all of it, and
// only it, has arrived. The unaltered stream must arrive complete.
//
// In archive mode the decoder's output goes on to the receiver's archive
// reader: the input's rest is what a sender who knows the code seals, an
// archive's stream (the manifest's length and the manifest, then the tar
// archive), and the receiver, once the stream is complete, unpacks it as plix
// receive does into a folder of its own. Nothing outside that folder may
// change, and the aborted extraction leaves the folder empty.
//
// The input: a shape byte, a split byte, then the alterations (or, in raw
// mode, the bytes to decode; in archive mode, the archive's stream).
//   shape   bits 7, 6 and 4 all set: archive mode;
//           bit 7: raw mode; bit 6: the receiver's direction (a verdict),
//           else the sender's (header, data, end); bit 5: probes between the
//           frames. The sender's: bits 0-1 the size (0, 1, 150, 600 bytes),
//           bits 2-3 the chunk (1, 13, 64, 256 bytes), bit 4 the size not
//           announced. The receiver's: bit 0 the verdict "stored".
//   split   0: one piece; else pieces of 1 to 1, 7, 45 or 1000 bytes (bits
//           0-1), drawn from a generator seeded with it.
//   alterations, each an operation byte and its operands (missing bytes
//           read as 0): frame operations first, in order, then byte
//           operations on the joined frames, in order.
#include "check.hpp"

#include "archive/archive_extractor.hpp"
#include "archive/archive_manifest.hpp"
#include "secure/key_schedule.hpp"
#include "secure/sealed_frames.hpp"
#include "store/staging_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace fuzzcheck;
using plix::client::direction;
using plix::client::sealedDecoder;
using plix::client::sealedEncoder;

// The keys of a session, as the key schedule gives them from an ISK. Each
// shape's stream is a session of its own, so that no frame of one shape's
// stream is authentic in another's.
plix::client::sessionKeys keysOf(unsigned shape, unsigned session) {
    std::array<unsigned char, plix::client::iskSize> isk{};
    for (std::size_t i = 0; i < isk.size(); ++i) isk[i] = static_cast<unsigned char>(7 * i);
    isk[0] = static_cast<unsigned char>(shape);
    isk[1] = static_cast<unsigned char>(session);
    return plix::client::deriveSessionKeys(plix::client::side::sender, plix::client::streamVersion, isk,
                                           "fuzz transcript");
}

// Stream bytes that differ at every offset from those a few bytes away, so a
// moved or repeated chunk shows.
char streamByte(std::size_t at) {
    std::uint32_t x = static_cast<std::uint32_t>(at) * 0x9E3779B1u;
    x ^= x >> 15;
    x *= 0x85EBCA77u;
    x ^= x >> 13;
    return static_cast<char>(x >> 24);
}

// The known stream of a shape: its frames under its session's key, the same
// frames under another session's key and under the other direction's key.
struct knownStream {
    plix::client::sessionKeys ours, foreign;
    direction from = direction::senderToReceiver;
    std::string data;
    std::optional<std::uint64_t> declared;
    std::optional<bool> stored;
    std::vector<std::string> frames, foreignFrames, reflected;
    std::string wire;  // the frames joined
};

// One data frame of piece (1 to maxSealedChunk bytes), sealed by encoder.
std::string dataFrame(sealedEncoder& encoder, std::string_view piece) {
    std::string frame(plix::client::sealedPrefixSize, '\0');
    frame += piece;
    frame.append(plix::client::sealedTagSize, '\0');
    encoder.sealChunk(frame.data(), piece.size());
    return frame;
}

std::vector<std::string> seal(const plix::client::aeadKey& key, const knownStream& s, std::size_t chunk, bool probes) {
    sealedEncoder encoder(key);
    std::vector<std::string> frames;
    const auto probe = [&] {
        if (probes) frames.push_back(encoder.probe());
    };
    if (s.from == direction::receiverToSender) {
        probe();
        frames.push_back(encoder.verdict(*s.stored));
        probe();
        return frames;
    }
    frames.push_back(encoder.header(s.declared));
    probe();
    for (std::size_t at = 0; at < s.data.size(); at += chunk) {
        frames.push_back(dataFrame(encoder, std::string_view(s.data).substr(at, chunk)));
        probe();
    }
    frames.push_back(encoder.end());
    probe();
    return frames;
}

const knownStream& streamOfShape(unsigned shape) {
    static std::array<std::unique_ptr<knownStream>, 128> cache;
    shape &= 0x7F;
    if (cache[shape]) return *cache[shape];
    auto s = std::make_unique<knownStream>();
    const bool probes = shape & 0x20;
    std::size_t chunk = 1;
    if (shape & 0x40) {
        s->from = direction::receiverToSender;
        s->stored = (shape & 1) != 0;
    } else {
        static constexpr std::size_t sizes[] = {0, 1, 150, 600}, chunks[] = {1, 13, 64, 256};
        for (std::size_t at = 0; at < sizes[shape & 3]; ++at) s->data += streamByte(at);
        chunk = chunks[(shape >> 2) & 3];
        if (!(shape & 0x10)) s->declared = s->data.size();
    }
    s->ours = keysOf(shape, 0);
    s->foreign = keysOf(shape, 1);
    const bool forward = s->from == direction::senderToReceiver;
    s->frames = seal(forward ? s->ours.sendKey : s->ours.receiveKey, *s, chunk, probes);
    s->foreignFrames = seal(forward ? s->foreign.sendKey : s->foreign.receiveKey, *s, chunk, probes);
    s->reflected = seal(forward ? s->ours.receiveKey : s->ours.sendKey, *s, chunk, probes);
    for (const auto& f : s->frames) s->wire += f;
    cache[shape] = std::move(s);
    return *cache[shape];
}

class reader {
public:
    explicit reader(std::string_view bytes) : bytes_(bytes) {}
    bool more() const { return !bytes_.empty(); }
    unsigned char byte() {
        if (bytes_.empty()) return 0;
        const auto b = static_cast<unsigned char>(bytes_.front());
        bytes_.remove_prefix(1);
        return b;
    }
    std::size_t word() { return std::size_t(byte()) << 8 | byte(); }
    std::string_view take(std::size_t n) {
        const auto piece = bytes_.substr(0, n);
        bytes_.remove_prefix(piece.size());
        return piece;
    }

private:
    std::string_view bytes_;
};

enum op : unsigned char {
    drop,
    duplicate,
    swap,
    foreignFrame,
    reflectedFrame,
    replaceForeign,
    flip,
    cut,
    splice,
    overwrite,
    opCount
};

std::string alter(const knownStream& s, reader in) {
    struct byteOp {
        op kind;
        std::size_t at;
        unsigned char mask;
        std::string_view bytes;
    };
    std::vector<std::string> frames = s.frames;
    std::vector<byteOp> byteOps;
    for (int ops = 0; in.more() && ops < 32; ++ops) {
        const auto kind = static_cast<op>(in.byte() % opCount);
        const std::size_t i = in.byte(), j = in.byte();
        const auto at = [&](std::size_t n) { return n == 0 ? 0 : i % n; };
        const auto to = [&](std::size_t n) { return j % (n + 1); };
        switch (kind) {
        case drop:
            if (!frames.empty()) frames.erase(frames.begin() + at(frames.size()));
            break;
        case duplicate:
            if (!frames.empty()) frames.insert(frames.begin() + to(frames.size()), frames[at(frames.size())]);
            break;
        case swap:
            if (!frames.empty()) std::swap(frames[at(frames.size())], frames[j % frames.size()]);
            break;
        case foreignFrame:
            frames.insert(frames.begin() + to(frames.size()), s.foreignFrames[at(s.foreignFrames.size())]);
            break;
        case reflectedFrame:
            frames.insert(frames.begin() + to(frames.size()), s.reflected[at(s.reflected.size())]);
            break;
        case replaceForeign:
            if (!frames.empty()) {
                const std::size_t k = at(std::min(frames.size(), s.foreignFrames.size()));
                frames[k] = s.foreignFrames[k];
            }
            break;
        default: {
            const unsigned char mask = static_cast<unsigned char>(j);
            const std::size_t n = kind == splice || kind == overwrite ? j : 0;
            byteOps.push_back({kind, i << 8 | in.byte(), mask, in.take(n)});
        }
        }
    }
    std::string wire;
    for (const auto& f : frames) wire += f;
    for (const auto& b : byteOps) {
        const std::size_t at = b.at % (wire.size() + 1);
        switch (b.kind) {
        case flip:
            if (at < wire.size()) wire[at] = static_cast<char>(wire[at] ^ (b.mask ? b.mask : 1));
            break;
        case cut: wire.resize(at); break;
        case splice: wire.insert(at, b.bytes); break;
        default: wire.replace(at, std::min(b.bytes.size(), wire.size() - at), b.bytes); break;
        }
    }
    return wire;
}

std::string describe(const knownStream& s, std::string_view wire, const std::string& yielded,
                     const sealedDecoder& decoder) {
    return "known stream: " + std::to_string(s.data.size()) + " bytes in " + std::to_string(s.frames.size()) +
           " frames; wire " + std::to_string(wire.size()) + " bytes (" + (wire == s.wire ? "unaltered" : "altered") +
           "); yielded " + std::to_string(yielded.size()) + " bytes; state " +
           std::to_string(static_cast<int>(decoder.current())) + ", fault \"" + decoder.fault() + "\"";
}

std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d))
            if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") names.push_back(e->d_name);
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string contentOf(const std::string& path) {
    std::string out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char buf[256];
    for (ssize_t n; fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    if (fd >= 0) ::close(fd);
    return out;
}

// A folder of the run's own: dest, where archives are unpacked, and beside
// it victim, which holds one file and must stay as it is.
struct scratchFolder {
    scratchFolder() {
        const char* tmp = std::getenv("TMPDIR");
        base = std::string(::access("/dev/shm", W_OK) == 0 ? "/dev/shm"
                           : tmp && *tmp                   ? tmp
                                                           : "/tmp") +
               "/plix-fuzz-XXXXXX";
        require(::mkdtemp(base.data()) != nullptr, "a scratch folder can be made");
        dest = base + "/dest";
        require(::mkdir(dest.c_str(), 0700) == 0 && ::mkdir((base + "/victim").c_str(), 0700) == 0,
                "the scratch folder's folders can be made");
        const int fd = ::open((base + "/victim/file").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        require(fd >= 0 && ::write(fd, "victim", 6) == 6, "the victim file can be written");
        ::close(fd);
    }
    ~scratchFolder() { plix::client::removeTree(base.c_str()); }

    void requireUntouched(const char* when) const {
        require(namesIn(base) == std::vector<std::string>{"dest", "victim"} &&
                    namesIn(base + "/victim") == std::vector<std::string>{"file"} &&
                    contentOf(base + "/victim/file") == "victim",
                when);
    }

    std::string base, dest;
};

// Pieces of bytes as the split says, then nothing.
plix::client::archiveSource piecesOf(std::string_view bytes, unsigned split) {
    static constexpr std::size_t sizes[] = {65536, 1, 7, 512};
    const std::size_t piece = sizes[split & 3];
    return [bytes, piece]() mutable {
        const std::string_view out = bytes.substr(0, piece);
        bytes.remove_prefix(out.size());
        return out;
    };
}

int fuzzArchive(unsigned shape, unsigned split, std::string_view stream) {
    using namespace plix::client;
    static const scratchFolder scratch;
    const sessionKeys keys = keysOf(shape & 0x7F, 0);
    sealedEncoder encoder(keys.sendKey);
    std::string wire = encoder.header({std::nullopt, contentKind::archive, {}});
    for (std::size_t at = 0; at < stream.size(); at += maxSealedChunk)
        wire += dataFrame(encoder, stream.substr(at, maxSealedChunk));
    wire += encoder.end();
    sealedDecoder decoder(keys.sendKey, direction::senderToReceiver);
    std::string yielded;
    for (std::string_view input = wire; !input.empty();) {
        const auto step = decoder.next(input);
        require(step.used > 0, "an authentic archive's stream is taken whole");
        input.remove_prefix(step.used);
        yielded += step.data;
    }
    require(decoder.complete() && yielded == stream && decoder.header().kind == contentKind::archive,
            "an authentic archive's stream arrives as it was sealed");

    std::string_view rest = yielded;
    const auto length = manifestLength(rest.substr(0, manifestLengthSize));
    if (!length || rest.size() < manifestLengthSize + *length) return 0;
    auto manifest = decodeManifest(rest.substr(manifestLengthSize, *length));
    if (!manifest) return 0;
    rest.remove_prefix(manifestLengthSize + *length);
    {
        archiveExtractor extractor(scratch.dest, std::move(*manifest));
        const bool extracted = extractor.extract(piecesOf(rest, split));
        scratch.requireUntouched("extracting changes nothing outside the destination");
        if (!extracted) require(!extractor.error().empty(), "a refused archive says why");
    }
    require(namesIn(scratch.dest).empty(), "an extraction that is not committed leaves nothing");
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    reader in(std::string_view(reinterpret_cast<const char*>(data), size));
    const unsigned shape = in.byte(), split = in.byte();
    if ((shape & 0xD0) == 0xD0) return fuzzArchive(shape, split, in.take(size));
    const knownStream& s = streamOfShape(shape);
    const std::string wire = shape & 0x80 ? std::string(in.take(size)) : alter(s, in);

    sealedDecoder decoder(s.from == direction::senderToReceiver ? s.ours.sendKey : s.ours.receiveKey, s.from);
    std::string yielded;
    const auto detail = [&] { return describe(s, wire, yielded, decoder); };
    const auto checkState = [&] {
        require(decoder.received() == yielded.size(), "received() counts the bytes yielded", detail);
        if (decoder.current() == sealedDecoder::state::corrupt)
            require(*decoder.fault() != '\0', "a corrupt stream says why", detail);
        // What an authentic frame told stays, whatever comes after it.
        if (decoder.declaredSize()) require(decoder.declaredSize() == s.declared, "the size is the sender's", detail);
        if (decoder.stored()) require(decoder.stored() == s.stored, "the verdict is the receiver's", detail);
        if (!decoder.complete()) return;
        require(yielded == s.data, "complete only once the whole stream has arrived", detail);
        require(decoder.declaredSize() == s.declared && decoder.stored() == s.stored,
                "complete with the sender's size or the receiver's verdict", detail);
    };

    std::uint32_t random = split * 0x9E3779B9u | 1;
    static constexpr std::size_t limits[] = {1, 7, 45, 1000};
    bool wasCorrupt = false, wasComplete = false;
    for (std::size_t at = 0; at < wire.size();) {
        std::size_t piece = wire.size() - at;
        if (split != 0) {
            random ^= random << 13;
            random ^= random >> 17;
            random ^= random << 5;
            piece = std::min(piece, 1 + random % limits[split & 3]);
        }
        std::string_view input = std::string_view(wire).substr(at, piece);
        at += piece;
        while (!input.empty()) {
            const auto step = decoder.next(input);
            require(step.used <= input.size(), "next() takes at most what it is given", detail);
            if (wasCorrupt)
                require(decoder.current() == sealedDecoder::state::corrupt && step.used == 0,
                        "a corrupt stream stays so and takes nothing more", detail);
            if (step.used == 0) {
                require(decoder.current() == sealedDecoder::state::corrupt,
                        "next() takes something unless the stream is corrupt", detail);
                wasCorrupt = true;
                break;
            }
            input.remove_prefix(step.used);
            if (!step.data.empty()) {
                require(!wasComplete && decoder.current() != sealedDecoder::state::corrupt,
                        "data only from a stream still in order", detail);
                require(s.data.substr(yielded.size(), step.data.size()) == step.data,
                        "every byte yielded is the known stream's at its offset", [&] {
                            return detail() + "\nat offset " + std::to_string(yielded.size()) + ": " +
                                   show(step.data.substr(0, 64));
                        });
                yielded += step.data;
            }
            wasCorrupt = decoder.current() == sealedDecoder::state::corrupt;
            wasComplete = wasComplete || decoder.complete();
            checkState();
        }
    }
    decoder.inputEnded();
    checkState();
    if (wire == s.wire) require(decoder.complete(), "the unaltered stream arrives complete", detail);
    return 0;
}
