// Tcl list parsing, after Tcl 8.6's FindElement, TclCopyAndCollapse and
// TclParseBackslash, over code points instead of UTF-8 bytes.  Plain C++
// over code units, so it can be tested and fuzzed against Tcl's own
// Tcl_SplitList; a NUL is an ordinary character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace movarn::split {

// Text that came as bytes carries what no character stands for as units
// past Unicode's range: a byte that is no UTF-8 as RAW_BYTE + the byte, and
// a surrogate half written alone in three bytes (which Tcl reads as that
// character and writes back as the same bytes) as LONE_SURROGATE + its value.
inline constexpr std::uint32_t RAW_BYTE = 0x110000;
inline constexpr std::uint32_t LONE_SURROGATE = 0x120000;
inline bool is_raw_byte(std::uint32_t c) { return c >= RAW_BYTE && c < RAW_BYTE + 0x100; }
inline bool is_lone_surrogate(std::uint32_t c) {
    return c >= LONE_SURROGATE + 0xD800 && c <= LONE_SURROGATE + 0xDFFF;
}

// Whose rules: Tcl 8.6 keeps characters to the BMP; Tcl 9 keeps every
// character and reads a byte that is no UTF-8 as Windows-1252 does.
enum class Rules { tcl86, tcl9 };

// The characters Tcl 9 gives the bytes 80-9F that start no UTF-8 character
// (Windows-1252; its five unassigned bytes stand for themselves).
inline constexpr std::uint16_t CP1252_80_9F[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

inline bool is_space(std::uint32_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

inline int hex_value(std::uint32_t c) {
    if (c >= '0' && c <= '9') return int(c - '0');
    if (c >= 'a' && c <= 'f') return int(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return int(c - 'A' + 10);
    return -1;
}

// Up to `max` hex digits at s (no more than `avail`), as Tcl's ParseHex:
// it stops before a digit once the value passes 0x10FFF.  Returns how many
// it read.
template <class C>
std::size_t parse_hex(const C* s, std::size_t avail, std::size_t max, std::uint32_t& out) {
    std::size_t n = 0;
    std::uint32_t v = 0;
    while (n < max && n < avail) {
        int d = hex_value(std::uint32_t(s[n]));
        if (d < 0 || v > 0x10FFF) break;
        v = (v << 4) | std::uint32_t(d);
        n++;
    }
    out = v;
    return n;
}

// The backslash sequence at s (s[0] is the backslash; `avail` units remain,
// at least one): how many units it takes and the character it stands for.
// Tcl 8.6 keeps characters to the BMP: anything above becomes U+FFFD.  How
// many units a sequence takes is the same under both rules.
template <class C>
std::size_t parse_backslash(const C* s, std::size_t avail, std::uint32_t& out, Rules rules = Rules::tcl86) {
    if (avail == 1) {
        out = '\\';
        return 1;
    }
    std::uint32_t c = std::uint32_t(s[1]), v = 0;
    std::size_t count = 2;
    switch (c) {
        case 'a': out = 0x7; break;
        case 'b': out = 0x8; break;
        case 'f': out = 0xC; break;
        case 'n': out = 0xA; break;
        case 'r': out = 0xD; break;
        case 't': out = 0x9; break;
        case 'v': out = 0xB; break;
        case 'x':
        case 'u':
        case 'U': {
            std::size_t max = c == 'x' ? 2 : c == 'u' ? 4 : 8;
            std::size_t got = parse_hex(s + 2, avail - 2, max, v);
            count += got;
            out = got == 0 ? c : (c == 'x' ? (v & 0xFF) : v);
            break;
        }
        case '\n': {
            // A backslash-newline and the spaces and tabs after it: one space.
            std::size_t i = 2;
            while (i < avail && (s[i] == ' ' || s[i] == '\t')) i++;
            count = i;
            out = ' ';
            break;
        }
        default:
            if (c >= '0' && c <= '7') {
                v = c - '0';
                if (avail > 2 && s[2] >= '0' && s[2] <= '7') {
                    count = 3;
                    v = (v << 3) + (std::uint32_t(s[2]) - '0');
                    if (avail > 3 && s[3] >= '0' && s[3] <= '7' && v < 0x20) {
                        count = 4;
                        v = ((v << 3) + (std::uint32_t(s[3]) - '0')) & 0xFF;
                    }
                }
                out = v;
            } else if (c >= 0xD800 && c <= 0xDBFF && avail > 2 && s[2] >= 0xDC00 && s[2] <= 0xDFFF) {
                // Tcl reads a high and a low surrogate as the one character
                // they make, beyond the BMP.
                count = 3;
                out = 0x10000 + ((c - 0xD800) << 10) + (std::uint32_t(s[2]) - 0xDC00);
            } else if (is_raw_byte(c)) {
                // A byte that starts no UTF-8 character: Tcl reads it as
                // the character of that value (Tcl 9: as Windows-1252).
                out = c - RAW_BYTE;
                if (rules == Rules::tcl9 && out >= 0x80 && out <= 0x9F) out = CP1252_80_9F[out - 0x80];
            } else {
                out = c;
            }
            break;
    }
    if (rules == Rules::tcl86 && out > 0xFFFF && !is_lone_surrogate(out)) out = 0xFFFD;
    return count;
}

// The units find_element looks at; everything else belongs to the element.
// (Control characters other than the spaces come along: they are passed
// over one at a time.)  Inside braces only braces and backslashes matter:
// spaces, quotes and control characters are the element's own.
inline bool may_matter(std::uint32_t c) { return c <= ' ' || c == '"' || c == '\\' || c == '{' || c == '}'; }
inline bool matters_in_braces(std::uint32_t c) { return c == '{' || c == '}' || c == '\\'; }

// The first unit at or after i that matters, in braces or outside them;
// one-byte text sixteen bytes at a time, with loads inside the string.
template <bool Braced, class C>
inline std::size_t skip_to_next(const C* s, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
    if constexpr (sizeof(C) == 1) {
        while (i + 16 <= n) {
            __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
            __m128i m = _mm_cmpeq_epi8(x, _mm_set1_epi8('{'));
            m = _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8('}')));
            m = _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
            if constexpr (!Braced) {
                const __m128i space = _mm_set1_epi8(0x20);
                m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_max_epu8(x, space), space));  // x <= 0x20
                m = _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8('"')));
            }
            unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(m));
            if (bits) return i + static_cast<std::size_t>(__builtin_ctz(bits));
            i += 16;
        }
    }
#endif
    while (i < n && !(Braced ? matters_in_braces(std::uint32_t(s[i])) : may_matter(std::uint32_t(s[i])))) i++;
    return i;
}

// One element found by find_element: where its text starts and ends, and
// whether that text is the element itself or needs collapse().
struct Element {
    std::size_t start, size;
    bool literal;
};

// What went wrong, as Tcl says it; `junk` is where the text after a closing
// brace or quote starts (Tcl quotes up to 20 bytes of it, up to a space).
enum class Failure { none, brace, quote, junk_after_brace, junk_after_quote };
struct Error {
    Failure what = Failure::none;
    std::size_t junk = 0;
};

// Sixteen bytes of a braced element at once, while they hold no backslash
// and too few closing braces to close it: those cannot end the element, so
// only the count of braces changes.  Stops where a byte must be looked at.
template <class C>
inline std::size_t skip_nested(const C*, std::size_t i, std::size_t, int&) {
    return i;
}
#if defined(__SSE2__)
template <>
inline std::size_t skip_nested<std::uint8_t>(const std::uint8_t* s, std::size_t i, std::size_t n, int& braces) {
    while (i + 16 <= n) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        unsigned open = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8('{'))));
        unsigned close = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8('}'))));
        unsigned slash = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))));
        int closes = __builtin_popcount(close);
        if (slash || braces - closes <= 0) break;
        braces += __builtin_popcount(open) - closes;
        i += 16;
    }
    return i;
}
#endif

// The closing brace or quote of an element is at p: it must be followed by
// a space or the end; p moves past the spaces after it.
template <class C>
bool close_element(const C* s, std::size_t n, std::size_t& p, Element element, Failure junk, Element& e, Error& err) {
    p++;
    if (p < n && !is_space(std::uint32_t(s[p]))) {
        err = {junk, p};
        return false;
    }
    while (p < n && is_space(std::uint32_t(s[p]))) p++;
    e = element;
    return true;
}

// The rest of a braced element whose text starts at `start` (= p): only
// braces and backslashes count until the brace that closes it, which must
// be followed by a space or the end.  A backslash keeps the character after
// it from counting.
template <class C>
bool find_braced_end(const C* s, std::size_t n, std::size_t& p, std::size_t start, Element& e, Error& err) {
    int braces = 1;
    for (;;) {
        p = skip_nested(s, p, n, braces);
        p = skip_to_next<true>(s, p, n);
        if (p >= n) {
            err = {Failure::brace, 0};
            return false;
        }
        std::uint32_t c = std::uint32_t(s[p]);
        if (c == '{') {
            braces++;
        } else if (c == '}') {
            if (--braces == 0) break;
        } else {
            std::uint32_t ignored;
            p += parse_backslash(s + p, n - p, ignored) - 1;
        }
        p++;
    }
    return close_element(s, n, p, {start, p - start, true}, Failure::junk_after_brace, e, err);
}

// Find the element at or after position p; p moves past it and the space
// after it.  Returns false at the end of the list (no element) or with
// `err` set when the list is malformed.
template <class C>
bool find_element(const C* s, std::size_t n, std::size_t& p, Element& e, Error& err) {
    while (p < n && is_space(std::uint32_t(s[p]))) p++;
    if (p == n) return false;
    if (s[p] == '{') {
        p++;
        return find_braced_end(s, n, p, p, e, err);
    }
    const bool quoted = s[p] == '"';
    if (quoted) p++;
    const std::size_t start = p;
    bool literal = true;
    for (;;) {
        p = skip_to_next<false>(s, p, n);
        if (p >= n) break;
        std::uint32_t c = std::uint32_t(s[p]);
        if (c == '\\') {
            literal = false;
            std::uint32_t ignored;
            p += parse_backslash(s + p, n - p, ignored) - 1;
        } else if (c == '"' && quoted) {
            return close_element(s, n, p, {start, p - start, literal}, Failure::junk_after_quote, e, err);
        } else if (is_space(c) && !quoted) {
            break;
        }
        p++;
    }
    if (quoted && p >= n) {
        err = {Failure::quote, 0};
        return false;
    }
    e = {start, p - start, literal};
    while (p < n && is_space(std::uint32_t(s[p]))) p++;
    return true;
}

// The element's characters with backslash sequences replaced.
template <class C>
void collapse(const C* s, std::size_t n, std::vector<std::uint32_t>& out, Rules rules = Rules::tcl86) {
    out.clear();
    for (std::size_t i = 0; i < n;) {
        if (s[i] == '\\') {
            std::uint32_t c;
            i += parse_backslash(s + i, n - i, c, rules);
            out.push_back(c);
        } else {
            out.push_back(std::uint32_t(s[i++]));
        }
    }
}

// Tcl's message for a failure; `utf8_junk` is the UTF-8 of the text after
// the closing brace or quote, which Tcl quotes up to a space and at most
// 20 bytes.
inline std::string message(const Error& err, const std::string& utf8_junk) {
    switch (err.what) {
        case Failure::brace: return "unmatched open brace in list";
        case Failure::quote: return "unmatched open quote in list";
        case Failure::junk_after_brace:
            return "list element in braces followed by \"" + utf8_junk + "\" instead of space";
        case Failure::junk_after_quote:
            return "list element in quotes followed by \"" + utf8_junk + "\" instead of space";
        case Failure::none: break;
    }
    return "";
}

// The code points Tcl quotes after a closing brace or quote: up to a space,
// the end, or 20 bytes of Tcl's UTF-8 (a character that would cross the
// 20th byte is left out), as `utf8_length` measures each one.
template <class C, class F>
std::size_t junk_end(const C* s, std::size_t n, std::size_t from, F&& utf8_length) {
    std::size_t bytes = 0, i = from;
    while (i < n && !is_space(std::uint32_t(s[i]))) {
        std::size_t len = utf8_length(std::uint32_t(s[i]));
        if (bytes + len > 20) break;
        bytes += len;
        i++;
    }
    return i;
}

}  // namespace movarn::split
