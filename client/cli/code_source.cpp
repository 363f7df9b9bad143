/*
 * Obtains a pairing code from given text, an environment variable or a terminal, and yields either
 * the code or an error message. Every source ends in the same parsing step, which labels its error
 * with the origin. The environment value and the typed lines are overwritten after parsing, so the
 * parse has to come first.
 */
#include "cli/code_source.hpp"

#include "messages/ascii.hpp"
#include "report/client_texts.hpp"
#include "report/progress.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace plix::client {
namespace {

constexpr int answersAllowed = 2;

// One typed line, in a buffer that is wiped when it goes.
class typedLine {
public:
    ~typedLine() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

    // Reads up to the end of the line; false at the end of input with
    // nothing typed. A line too long for the buffer keeps only its start,
    // which no longer parses.
    bool read(int fd) {
        size_ = 0;
        bool any = false;
        for (;;) {
            char c = 0;
            // One byte at a time, so nothing after the newline is consumed.
            const ssize_t n = ::read(fd, &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return any;  // the end of input, or the terminal has gone
            any = true;
            if (c == '\n') return true;
            if (size_ < bytes_.size()) bytes_[size_++] = c;
            // 127 characters are kept as typed; the 128th becomes a NUL, and later ones are
            // dropped up to the newline.
            if (size_ == bytes_.size()) bytes_.back() = '\0';  // too long: never a code
            OPENSSL_cleanse(&c, sizeof c);
        }
    }
    std::string_view text() const { return {bytes_.data(), size_}; }

private:
    std::array<char, 128> bytes_{};
    std::size_t size_ = 0;
};

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

// "12-34 5" passes; "12a", "--" and an empty argument do not.
bool meantAsCode(std::string_view argument) {
    bool digit = false;
    for (const char c : argument) {
        if (ascii::isDigit(c))
            digit = true;
        else if (c != '-' && c != ' ')
            return false;
    }
    return digit;
}

codeOrError codeFrom(std::string_view text, const char* origin) {
    auto code = pairingCode::parse(text);
    if (auto* fault = std::get_if<pairingCode::fault>(&code))
        return texts::fill(*fault == pairingCode::fault::relayCodeOnly ? texts::relayCodeOnlyFrom : texts::badCodeFrom,
                           origin);
    return std::get<pairingCode>(code);
}

std::optional<codeOrError> codeFromEnvironment() {
    char* value = std::getenv(texts::codeVariable);
    if (value == nullptr || *value == '\0') return std::nullopt;
    codeOrError code = codeFrom(value, texts::codeVariable);
    // Wipes the bytes in the environment itself, so it must precede unsetenv, after which value is
    // no longer to be used. Both happen for a malformed code too.
    OPENSSL_cleanse(value, std::strlen(value));
    ::unsetenv(texts::codeVariable);
    return code;
}

codeOrError askForCode(int fd) {
    codeOrError answer = std::string(texts::codeNotTyped);
    for (int asked = 0; asked < answersAllowed; ++asked) {
        // A second round is reached only after a failed parse, so answer holds the error text
        // here. An error from the last round is returned, not written to the terminal.
        if (asked > 0) writeAll(fd, texts::fill(texts::codeRetry, std::get<std::string>(answer)));
        writeAll(fd, texts::codePrompt);
        // Declared inside the loop, so each answer is wiped before the next question.
        typedLine line;
        if (!line.read(fd)) {
            // Input ended without Enter, so the cursor is still on the prompt's line.
            writeAll(fd, "\n");
            return std::string(texts::codeNotTyped);
        }
        answer = codeFrom(line.text(), texts::codeTyped);
        if (std::holds_alternative<pairingCode>(answer)) break;
    }
    return answer;
}

codeOrError askTerminalForCode() {
    if (!questionsAllowed()) return std::string(texts::noCodeNoInput);
    // Opened directly, so the question works even when standard input or output is redirected.
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::string(texts::noCode);
    codeOrError code = askForCode(fd);
    ::close(fd);
    return code;
}

}  // namespace plix::client
