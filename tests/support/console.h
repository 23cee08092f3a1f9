// Test support: the command screen of a running service, typed into one
// line at a time through a loopback terminal.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/terminal.h"

namespace krtest {

inline constexpr char kPrompt[] = "Command (\\) >";

inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The command screen of a running service, typed on one line at a time.
class Console {
public:
    explicit Console(uint16_t port) : terminal_(port) {}

    // Logs on (a local terminal is not checked in the foreground), attaches
    // the command screen and waits for its prompt.
    bool open() {
        if (!terminal_.connected()) return false;
        terminal_.logonUnchecked();
        screen_ = krtest::screenNumber(terminal_.readFor(500), "Command");
        if (screen_ < 0) return false;
        terminal_.attach(screen_);
        return !untilPrompt(5000).empty();
    }

    // Types the line and waits (bounded) for the next prompt; gives what the
    // line printed, with "\n" line ends.
    std::string type(const std::string& line, int timeoutMs = 10000) {
        terminal_.type(screen_, line + "\n");
        std::string shown = untilPrompt(timeoutMs);
        prompted_ = !shown.empty();
        if (!prompted_) {
            ADD_FAILURE() << "no prompt after: " << line << "\n" << last_;
            return "";
        }
        // The echo of the typed line ends at the first line end.
        const size_t echo = shown.find("\r\n");
        std::string out = shown.substr(echo + 2, shown.size() - echo - 2 - std::string(kPrompt).size());
        return std::regex_replace(out, std::regex("\r\n"), "\n");
    }
    // Whether the last typed line came back to the prompt in its time.
    bool prompted() const { return prompted_; }
    // Types the line without waiting for what it prints (a command that
    // runs until the service is killed).
    void send(const std::string& line) { terminal_.type(screen_, line + "\n"); }
    // A line that must not end in a script error.
    std::string ok(const std::string& line, int timeoutMs = 10000) {
        std::string out = type(line, timeoutMs);
        EXPECT_FALSE(has(out, "**")) << line << "\n" << out;
        return out;
    }

private:
    // What the screen shows until it ends with the prompt ("" when the time
    // passes first). A record cut off at the end of one wait is kept for
    // the next, so the stream stays in step.
    std::string untilPrompt(int timeoutMs) {
        std::vector<uint8_t> all;
        all.swap(tail_);
        std::string shown;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            std::vector<uint8_t> more = terminal_.readFor(20);
            all.insert(all.end(), more.begin(), more.end());
            shown = krtest::texts(all);
            if (has(shown, "\r\n") && shown.ends_with(kPrompt)) {
                size_t whole = 0;
                while (whole + 4 <= all.size() && whole + 4 + all[whole + 1] <= all.size()) whole += 4 + all[whole + 1];
                tail_.assign(all.begin() + long(whole), all.end());
                return shown;
            }
        }
        last_ = shown;
        return "";
    }

    krtest::TerminalClient terminal_;
    int screen_ = -1;
    std::vector<uint8_t> tail_;
    std::string last_;
    bool prompted_ = true;
};

// Types the line until its output holds `part` (bounded, a pause between
// tries); the last output.
inline std::string typeUntil(Console& c, const std::string& line, const std::string& part, int timeoutMs,
                             int pauseMs = 250) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    do {
        out = c.type(line);
        if (has(out, part)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    } while (std::chrono::steady_clock::now() < end);
    return out;
}

// What one named screen of a running service shows from the moment it is
// attached, through a watch-only terminal.
class ScreenWatch {
public:
    explicit ScreenWatch(uint16_t port) : terminal_(port) {}

    bool open(const std::string& screen) {
        if (!terminal_.connected()) return false;
        terminal_.logonWatchOnly();
        int number = -1;
        for (int i = 0; i < 40 && number < 0; ++i) number = krtest::screenNumber(terminal_.readFor(100), screen);
        if (number < 0) return false;
        terminal_.attach(number);
        return true;
    }
    // Everything shown so far, after reading what has arrived.
    const std::string& text() {
        more(20);
        return text_;
    }
    // Waits (bounded) until the text holds `part`.
    bool waitFor(const std::string& part, int timeoutMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!has(text_, part) && std::chrono::steady_clock::now() < end) more(100);
        return has(text_, part);
    }
    size_t count(const std::string& part) {
        more(20);
        size_t n = 0;
        for (size_t at = text_.find(part); at != std::string::npos; at = text_.find(part, at + part.size())) ++n;
        return n;
    }

private:
    void more(int ms) {
        std::vector<uint8_t> got = terminal_.readFor(ms);
        bytes_.insert(bytes_.end(), got.begin(), got.end());
        size_t whole = 0;
        while (whole + 4 <= bytes_.size() && whole + 4 + bytes_[whole + 1] <= bytes_.size()) whole += 4 + bytes_[whole + 1];
        text_ += krtest::texts(std::vector<uint8_t>(bytes_.begin(), bytes_.begin() + long(whole)));
        bytes_.erase(bytes_.begin(), bytes_.begin() + long(whole));
    }

    krtest::TerminalClient terminal_;
    std::vector<uint8_t> bytes_;
    std::string text_;
};

}  // namespace krtest
