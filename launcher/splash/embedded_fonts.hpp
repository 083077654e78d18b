#pragma once
// The built-in regular and bold sans-serif fonts (DejaVu Sans), compiled into the program
// by embedded_fonts.cpp; the splash falls back to them when no font file of the system
// can be read.
#include <string_view>

std::string_view builtinFontRegular();
std::string_view builtinFontBold();
