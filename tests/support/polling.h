// Helpers of the tests that drive a program from outside: read a file it
// wrote, and wait, bounded, for something it does.
#ifndef VORN_TESTS_SUPPORT_POLLING_H
#define VORN_TESTS_SUPPORT_POLLING_H

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace vorn::testsupport {

// The whole file, "" when it cannot be read.
inline std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The file without the newlines it ends with (a file of one line), "" when
// it cannot be read.
inline std::string read_line(const std::string &path) {
    std::string s = read_file(path);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// Polls until pred holds or `within` has passed; the last answer of pred.
template <class Pred> bool eventually(Pred pred, std::chrono::steady_clock::duration within) {
    auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

} // namespace vorn::testsupport

#endif
