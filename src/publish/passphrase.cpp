/*
 * Gets a passphrase from the environment or, failing that, from the terminal, asking twice when a
 * new one is being set. The terminal is opened directly, so redirected standard input does not
 * matter. An empty passphrase is an error from either source.
 */
#include "publish/passphrase.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

namespace torvane::publish {
namespace {

// One line from the terminal `fd` with echo off; the terminal's settings are restored afterwards.
Result<std::string> read_hidden_line(int fd, const std::string& prompt) {
    (void)!write(fd, prompt.data(), prompt.size());
    termios old_settings{};
    bool restore = tcgetattr(fd, &old_settings) == 0;
    if (restore) {
        termios quiet = old_settings;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // Still echoes the final newline, so later output starts on its own line.
        quiet.c_lflag |= ECHONL;
        // TCSAFLUSH also discards anything typed before the prompt.
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    std::string line;
    char c = 0;
    ssize_t n = 0;
    while ((n = read(fd, &c, 1)) == 1 && c != '\n') line += c;
    if (restore) tcsetattr(fd, TCSAFLUSH, &old_settings);
    // End of input gives n == 0 and is no error: what was read so far is the line.
    if (n < 0) return Error::from_errno("read", "/dev/tty", errno);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace

Result<std::string> read_passphrase(const std::string& prompt, bool confirm) {
    if (const char* value = std::getenv(PASSPHRASE_VARIABLE); value != nullptr) {
        // A variable set to nothing is an error and does not fall back to the terminal.
        if (*value == '\0') return Error(std::string(PASSPHRASE_VARIABLE) + " est vide : une phrase secrète vide ne protège rien");
        return std::string(value);
    }
    int fd = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return Error(std::string("pas de terminal pour lire la phrase secrète : donnez-la dans ") + PASSPHRASE_VARIABLE);
    }
    auto first = read_hidden_line(fd, prompt);
    if (first && confirm) {
        auto second = read_hidden_line(fd, "Phrase secrète (une seconde fois) : ");
        if (!second) {
            first = second;
        } else if (*second != *first) {
            OPENSSL_cleanse(second->data(), second->size());
            first = Error("les deux phrases secrètes diffèrent");
        } else {
            OPENSSL_cleanse(second->data(), second->size());
        }
    }
    close(fd);
    // Checked after close, so this return does not leak fd.
    if (first && first->empty()) return Error("phrase secrète vide : une phrase secrète vide ne protège rien");
    return first;
}

}  // namespace torvane::publish
