// The user-interface texts. The windows carry built-in Estonian texts; the
// optional "terms.txt" in the working folder replaces them, one numbered term
// per line: menu and window captions, labels, panels, buttons, the column
// titles of the configuration grids, the header cells of the state grids and
// 29 message texts (UI_texts) that the windows show. Main thread only.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// UI_texts: the 29 message and label texts, addressed by their term number
// (184 to 187, 190 to 197, 224, 225, 275 to 289).
constexpr int UI_text_count = 29;
bool Is_UI_text_term(int term);
// The text of a term. For a number that is no UI text the reference is to a
// scratch string, emptied at each such call, so a wrong number shows nothing
// instead of failing.
std::string& UI_text(int term);
// True when the term's text came from the terms file (Apply_terms), false
// while it is the built-in one: a window of English texts shows its own
// English message then, in the one language of the window.
bool UI_text_from_file(int term);
// Puts the built-in texts back (start of the program, tests).
void Reset_UI_texts();
// True when the terms file gave the window a caption other than its own
// (the main window, whose caption is no term: its first menu): it is read in
// another language than its built-in one, and the program's own texts in it
// speak the other language the program has (English).
bool Window_retitled_by_terms(const std::string& window);

// Sets what term n stands for from its line: the text is the part of the line
// (of its first 255 characters) before the first ";"; a line without ";"
// gives an empty text. Targets in windows that do not exist are skipped;
// numbers that stand for nothing do nothing.
void Apply_terms(int16_t n, const std::string& line);

// The numbers of the terms that set a text of the window (its caption,
// components, grid titles and header cells), in order.
std::vector<int> Window_terms(const std::string& window);
// The windows whose texts some term sets, the main window first.
std::vector<std::string> Term_windows();

// Writes the default header cells (row 1) of the state and converter grids,
// which the window layouts do not hold.
void Set_default_grid_titles();

// Once, at the first one-second tick after every window exists: the default
// header cells, then the terms of Working_folder + "terms.txt" when it can be
// read, then the first four top-level menus of the main window are shown
// (whether or not the file was there). The file is UTF-8 when it is valid
// UTF-8 (a byte order mark or not), else Windows-1257. A term line the
// program cannot use keeps the built-in text (no ";" in its first 255
// characters, a NUL or 0xFF octet), and one line of the general log names
// the lines so ignored and why; a file of no term says so there too.
void Load_terms_file();
