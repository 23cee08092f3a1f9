// Clears a secret (a password, a key, a clear text) when it leaves scope,
// in a way the compiler may not drop as a dead store.
#pragma once

#include <string.h>

#include <cstddef>
#include <string>

class piWiper {
public:
    piWiper(void* data, std::size_t size) : data_(data), size_(size) {}
    explicit piWiper(std::string& s) : data_(s.data()), size_(s.capacity()) {}
    ~piWiper() { explicit_bzero(data_, size_); }
    piWiper(const piWiper&) = delete;
    piWiper& operator=(const piWiper&) = delete;

private:
    void* data_;
    std::size_t size_;
};
