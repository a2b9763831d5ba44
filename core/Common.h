// Unit Common: the small conversion routines that the threads and
// windows of every subsystem call. They keep no state and may run on any
// thread (Font_charset reads the setting charset; Shell_execute goes through
// the system layer).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Time_record.h"

// Writes length zero bytes from the start of the buffer; length 0 writes
// nothing.
void Zero_fill(void* buffer, uint32_t length);
// Writes length copies of the byte.
void Byte_fill(void* buffer, uint32_t length, uint8_t value);

// Two upper-case hexadecimal digits, high nibble first: 0x0A gives "0A".
std::string Byte_to_hex(uint8_t value);
// The same result as Byte_to_hex (the windows' routine).
std::string Byte_to_hex2(uint8_t value);

// (value div 10) shl 4 + (value mod 10), kept to 8 bits: 59 gives 0x59, 123
// gives 0xC3.
uint8_t Bin_to_BCD(uint8_t value);
// high nibble x 10 + low nibble, nibbles not checked: 0xFF gives 165.
uint8_t BCD_to_bin(uint8_t value);
// '0' + high nibble, '0' + low nibble: 0x07 gives "07", 0xA0 gives ":0".
std::string BCD_to_str(uint8_t value);

// Every character that is not a decimal digit removed, the rest read as a
// decimal number: "R2-15" gives 215. No digit at all gives 0. A digit string
// beyond the signed 32-bit range is a conversion error in the original; here
// it gives 0 and nothing is thrown.
int32_t Digits_to_int(const std::string& text);

// The text with every blank (character 32) removed; tabs stay.
std::string Remove_spaces(const std::string& text);

// An optional leading "-", then the leading decimal digits up to the first
// other character: "123" gives 123, "-45x" gives -45; empty, "-" or no digit
// gives 0. The result wraps to 16 bits ("70000" gives 4464).
int16_t Text_to_int16(const std::string& text);

// "" gives "00", one character gets a leading "0", two stay, a longer text
// keeps its last two characters.
std::string Two_digit_text(const std::string& text);
// "" gives "0000", one to three characters are padded on the left with "0",
// four stay, a longer text keeps its last four characters.
std::string Four_digit_text(const std::string& text);

// Year in Four_digit_text form, month and day in Two_digit_text form: 7 March
// 2024 gives "20240307". Names the daily event files.
std::string Date_to_yyyymmdd(const Time_record& t);

// (value - 25569) x 86400 to the nearest whole number, halves to even: the
// seconds since 1970-01-01 00:00 of the same local clock. A result outside the
// signed 32-bit range wraps to 32 bits, as the original's assignment does; a
// value that is not a finite number, or whose seconds lie outside 64 bits,
// gives 0.
int32_t DateTime_to_seconds(Date_time value);
// seconds / 86400 + 25569.
Date_time Seconds_to_DateTime(int32_t seconds);

// Writes the text's bytes followed by a zero byte into the 60-byte buffer, for
// file names handed to the platform's file calls. The buffer holds at most 59
// bytes and the zero: a text of 60 bytes or more is refused rather than cut
// (a cut file name could name, and delete, another file), as is a text that
// holds a zero byte itself; a refused text leaves an empty string in the
// buffer and gives false.
bool Str_to_PChar60(const std::string& text, char (&buffer)[60]);

// 186 (Baltic character set) when the setting charset is exactly
// "baltic_charset" (settings are lower-cased when read), otherwise 1.
uint8_t Font_charset();

// Opens the file in the folder: a program is started with the parameters, a
// document (a file that exists but is not executable, or a folder) is opened
// with "xdg-open" and the file as its one argument (the parameters are not
// used, as the Windows shell ignores them for documents). Never goes through
// a shell: the parameters text is split into arguments on blanks and tabs,
// double quotes grouping blanks into one argument (a quote itself is never
// part of an argument; "" gives an empty argument), and handed to
// Sys().Start_program, whose result this is. Shell metacharacters are plain
// characters.
//
// Which file is meant: a name with a "/" is taken relative to the folder (or
// as it stands when absolute or when the folder is empty); a bare name is a
// program on PATH when PATH has an executable of that name, otherwise a file
// of the folder (a bare-name program of the folder is started as "./name",
// since the start searches PATH only). A file found nowhere is handed to
// Start_program as a program, which then fails.
//
// Each text is limited to 254 bytes, as the original's zero-terminated
// strings; a longer text, a text that holds a zero byte, or an empty file name
// starts nothing and gives false.
bool Shell_execute(const std::string& file, const std::string& parameters,
                   const std::string& folder);

// The splitting of Shell_execute's parameters text (for tests and callers
// that build argument lists).
std::vector<std::string> Split_arguments(const std::string& parameters);
