// The colour idiom: each helper gives the escape or glyph text when colour is
// on, and the plain alternative (usually "") when it is off.
#pragma once
#include "core/runstate.h"

inline const char* red() { return g_Color ? "\033[0;31m" : ""; }
inline const char* reset() { return g_Color ? "\033[0;0m" : ""; }
inline const char* bold() { return g_Color ? "\033[1;1m" : ""; }
inline const char* underline() { return g_Color ? "\033[1;4m" : ""; }
inline const char* boldUnderline() { return g_Color ? "\033[1;1m\033[1;4m" : ""; }
inline const char* cyan() { return g_Color ? "\033[0;36m" : ""; }
inline const char* blue() { return g_Color ? "\033[0;34m" : ""; }
inline const char* boldBlue() { return g_Color ? "\033[1;1m\033[0;34m" : ""; }
inline const char* magenta() { return g_Color ? "\033[0;35m" : ""; }
inline const char* grey() { return g_Color ? "\033[0;37m" : ""; }
// Glyphs; callers pass the uncoloured alternative their message uses.
inline const char* warnPrefix(const char* plain = "") { return g_Color ? "\xE2\x9A\xA0\xEF\xB8\x8F  \033[0;31m" : plain; }
inline const char* warnMarker(const char* plain = " -") { return g_Color ? " \xE2\x9A\xA0\xEF\xB8\x8F  " : plain; }
inline const char* checkMark(const char* plain = "") { return g_Color ? "\033[1;1m \xE2\x9C\x93 " : plain; }
inline const char* failMarker(const char* plain = "") { return g_Color ? "\xF0\x9F\x92\xA5 - \033[0;31m\033[1;1m" : plain; }
