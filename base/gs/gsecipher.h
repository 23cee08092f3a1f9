// The password cipher: 32-byte password blocks enciphered with Blowfish
// in CBC mode under one 16-byte key shared by every program that stores or
// reads such blocks.
//
// Each call starts afresh from an all-zero initial vector, so equal clear
// blocks give equal enciphered blocks. Words are read and written in the
// published algorithm's big-endian order. The cipher adds no padding and
// no length: the block's content is the caller's.
//
// The key is the setting PasswordKey of section "Password Cipher" (32
// hexadecimal digits), read once by gsePasswordCipherInit; without it the
// built-in key is used. Every program that shares password blocks must
// use the same key. The key is never logged or shown.
//
// Until gsePasswordCipherInit has run (and again after
// gsePasswordCipherDeinit) the jackets copy the block unchanged. Any
// thread may call them; calls run one at a time.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t GSE_PASSWORD_BLOCK_SIZE = 32;

// Source and destination are 32 bytes each and may be the same block (or
// overlap). A null source or destination does nothing.
void gsePasswordEnCipherJkt(const uint8_t* source, uint8_t* destination);
void gsePasswordDeCipherJkt(const uint8_t* source, uint8_t* destination);

// Library start-up and shutdown.
void gsePasswordCipherInit();
void gsePasswordCipherDeinit();
