// Console lines of the test shell, each written with one insertion so that
// lines of other threads do not cut into them (and a captured line arrives
// whole).
#pragma once

#include <iostream>
#include <string>

inline void console_out(const std::string& line) { std::cout << (line + "\n") << std::flush; }
inline void console_err(const std::string& line) { std::cerr << (line + "\n"); }
