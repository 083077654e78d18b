// The built-in fonts, pulled in byte for byte at build time with the assembler's .incbin.
// CMake passes the two font files as LAUNCHER_FONT_REGULAR_PATH and LAUNCHER_FONT_BOLD_PATH
// (string literals) and makes this file depend on them. ELF keeps the bytes in .rodata; COFF
// (the mingw build) in .rdata, the read-only data section of PE files.
#include "splash/embedded_fonts.hpp"

#ifndef LAUNCHER_FONT_REGULAR_PATH
#error "LAUNCHER_FONT_REGULAR_PATH is not set (launcher/CMakeLists.txt passes it)"
#endif
#ifndef LAUNCHER_FONT_BOLD_PATH
#error "LAUNCHER_FONT_BOLD_PATH is not set (launcher/CMakeLists.txt passes it)"
#endif

#if defined(_WIN32)
#define LU_FONT_BLOB(name, path)          \
  ".section .rdata,\"dr\"\n"              \
  ".balign 16\n"                          \
  ".globl " name "\n" name ":\n"          \
  ".incbin \"" path "\"\n"                \
  ".globl " name "_end\n" name "_end:\n"  \
  ".byte 0\n"                             \
  ".text\n"
#else
#define LU_FONT_BLOB(name, path)                 \
  ".pushsection .rodata\n"                       \
  ".balign 16\n"                                 \
  ".globl " name "\n.hidden " name "\n"          \
  ".type " name ", @object\n" name ":\n"         \
  ".incbin \"" path "\"\n"                       \
  ".globl " name "_end\n.hidden " name "_end\n"  \
  name "_end:\n"                                 \
  ".byte 0\n"                                    \
  ".popsection\n"
#endif

asm(LU_FONT_BLOB("lu_font_regular", LAUNCHER_FONT_REGULAR_PATH));
asm(LU_FONT_BLOB("lu_font_bold", LAUNCHER_FONT_BOLD_PATH));

extern "C" const unsigned char lu_font_regular[], lu_font_regular_end[];
extern "C" const unsigned char lu_font_bold[], lu_font_bold_end[];

std::string_view builtinFontRegular() {
  return {reinterpret_cast<const char*>(lu_font_regular), size_t(lu_font_regular_end - lu_font_regular)};
}

std::string_view builtinFontBold() {
  return {reinterpret_cast<const char*>(lu_font_bold), size_t(lu_font_bold_end - lu_font_bold)};
}
