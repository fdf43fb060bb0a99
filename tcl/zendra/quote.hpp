// Tcl list-element quoting, after Tcl 8.4.19's Tcl_ScanElement,
// Tcl_ConvertElement and UpdateStringOfList.  Plain C++ over code units, so
// it can be tested and fuzzed against Tcl's own list parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace movarn::quote {

enum Flags : unsigned {
    USE_BRACES = 1,
    DONT_USE_BRACES = 2,
    BRACES_UNMATCHED = 4,
    QUOTE_HASH = 8,  // backslash mode only: the leading "#" is written "\#"
};

inline bool brace_mode(unsigned flags) { return (flags & USE_BRACES) && !(flags & DONT_USE_BRACES); }

// Characters the scanner looks at; everything else is skipped quickly.
inline bool scan_special(std::uint32_t c) {
    return c < 128 && (c == '{' || c == '}' || c == '[' || c == '$' || c == ';' || c == ' ' || c == '\\' ||
                       (c >= '\t' && c <= '\r'));
}

// Decide how one element must be quoted.  The brace counting deliberately
// counts a brace after a backslash.  Brace mode is then only kept when it is
// also safe for Tcl's reading of a braced word, counted in the same pass (a
// backslash hides the character after it): the nesting never drops below
// zero and ends at zero.  Otherwise Tcl would end the word early and read the
// rest as further words or commands.
template <class C>
unsigned scan(const C* s, std::size_t n) {
    long level = 0, tcl_level = 0;
    bool tcl_unsafe = false, hidden = false;
    unsigned flags = 0;
    if (n == 0 || s[0] == '{' || s[0] == '"') flags |= USE_BRACES;
    for (std::size_t i = 0; i < n; i++) {
        if (!scan_special(s[i])) {
            hidden = false;
            continue;
        }
        bool escaped = hidden;
        hidden = false;
        switch (s[i]) {
            case '{':
                level++;
                if (!escaped) tcl_level++;
                break;
            case '}':
                if (--level < 0) flags |= DONT_USE_BRACES | BRACES_UNMATCHED;
                if (!escaped && --tcl_level < 0) tcl_unsafe = true;
                break;
            case '[':
            case '$':
            case ';':
            case ' ':
            case '\f':
            case '\n':
            case '\r':
            case '\t':
            case '\v':
                flags |= USE_BRACES;
                break;
            case '\\':
                if (i + 1 == n || s[i + 1] == '\n')
                    flags = DONT_USE_BRACES | BRACES_UNMATCHED;
                else
                    flags |= USE_BRACES;
                hidden = !escaped;
                break;
            default:
                break;
        }
    }
    if (level != 0) flags = DONT_USE_BRACES | BRACES_UNMATCHED;
    if (brace_mode(flags) && (tcl_unsafe || tcl_level != 0)) flags = DONT_USE_BRACES | BRACES_UNMATCHED;
    return flags;
}

// In backslash mode, a leading "{" is escaped and makes every brace escaped.
inline unsigned backslash_flags(unsigned flags, std::uint32_t first) {
    return first == '{' ? (flags | BRACES_UNMATCHED) : flags;
}

// A list whose first element begins with "#" would be read as a comment
// when its text is evaluated as a script, and the rest of that line would
// run as code.  That element is quoted as Tcl 8.6 quotes it: braced where
// braces are allowed, otherwise with its "#" backslashed.  Only the list
// writer applies this; a single element keeps its own quoting.
inline unsigned first_element_flags(unsigned flags, const std::uint32_t first, std::size_t n) {
    if (n == 0 || first != '#') return flags;
    return (flags & DONT_USE_BRACES) ? (flags | QUOTE_HASH) : (flags | USE_BRACES);
}

// Length of the quoted element; `flags` gains BRACES_UNMATCHED as convert would add it.
template <class C>
std::size_t quoted_length(const C* s, std::size_t n, unsigned& flags) {
    if (n == 0) return 2;
    if (brace_mode(flags)) return n + 2;
    flags = backslash_flags(flags, s[0]);
    bool esc_braces = flags & BRACES_UNMATCHED;
    std::size_t len = n + ((flags & QUOTE_HASH) ? 1 : 0);
    for (std::size_t i = 0; i < n; i++) {
        switch (s[i]) {
            case '[':
            case ']':
            case '$':
            case ';':
            case ' ':
            case '\\':
            case '"':
            case '\f':
            case '\n':
            case '\r':
            case '\t':
            case '\v':
                len++;
                break;
            case '{':
            case '}':
                if (esc_braces) len++;
                break;
            default:
                break;
        }
    }
    return len;
}

// Write the quoted element to `out` (which has room for quoted_length);
// `flags` must be the value quoted_length left.  Returns the end.
template <class C, class O>
O* write_quoted(const C* s, std::size_t n, unsigned flags, O* out) {
    if (n == 0) {
        *out++ = '{';
        *out++ = '}';
        return out;
    }
    if (brace_mode(flags)) {
        *out++ = '{';
        for (std::size_t i = 0; i < n; i++) *out++ = static_cast<O>(s[i]);
        *out++ = '}';
        return out;
    }
    bool esc_braces = flags & BRACES_UNMATCHED;
    if (flags & QUOTE_HASH) *out++ = '\\';
    for (std::size_t i = 0; i < n; i++) {
        C c = s[i];
        switch (c) {
            case '[':
            case ']':
            case '$':
            case ';':
            case ' ':
            case '\\':
            case '"':
                *out++ = '\\';
                *out++ = static_cast<O>(c);
                break;
            case '{':
            case '}':
                if (esc_braces) *out++ = '\\';
                *out++ = static_cast<O>(c);
                break;
            case '\f':
                *out++ = '\\';
                *out++ = 'f';
                break;
            case '\n':
                *out++ = '\\';
                *out++ = 'n';
                break;
            case '\r':
                *out++ = '\\';
                *out++ = 'r';
                break;
            case '\t':
                *out++ = '\\';
                *out++ = 't';
                break;
            case '\v':
                *out++ = '\\';
                *out++ = 'v';
                break;
            default:
                *out++ = static_cast<O>(c);
                break;
        }
    }
    return out;
}

// ---- the list writer's fast path ---------------------------------------------
// The functions above are the reference, one character at a time.  The list
// writer gets the same results in one scan per element: a class table says
// what each ASCII character does, runs of ordinary characters are skipped
// sixteen at a time (SSE2, always there on x86-64) or by table, the scan
// counts what backslash mode adds, and the writer copies whole runs.

enum CharClass : std::uint8_t {
    K_PLAIN = 0,  // also the skip's false positives: other control characters, "!", "#", "|"
    K_OPEN,       // "{"
    K_CLOSE,      // "}"
    K_WORD,       // "[", "$", ";", " ": braces needed, escaped in backslash mode
    K_CONTROL,    // form feed, newline, carriage return, tab, vertical tab: likewise
    K_BACKSLASH,
    K_ESCAPE,   // "]" and the double quote: escaped in backslash mode only
    K_NEWLINE,  // a K_CONTROL that also ends a backslash-newline
};

struct ClassTable {
    std::uint8_t c[256] = {};  // also read at 128 for any wider unit: plain
    constexpr ClassTable() {
        c['{'] = K_OPEN;
        c['}'] = K_CLOSE;
        c['['] = c['$'] = c[';'] = c[' '] = K_WORD;
        c['\f'] = c['\r'] = c['\t'] = c['\v'] = K_CONTROL;
        c['\n'] = K_NEWLINE;
        c['\\'] = K_BACKSLASH;
        c[']'] = c['"'] = K_ESCAPE;
    }
};
inline constexpr ClassTable char_class{};

struct EscapeTable {
    char with_braces[128] = {};
    char without_braces[128] = {};
    constexpr EscapeTable() {
        for (char c : {'[', ']', '$', ';', ' ', '\\', '"'}) with_braces[int(c)] = without_braces[int(c)] = c;
        const char controls[][2] = {{'\f', 'f'}, {'\n', 'n'}, {'\r', 'r'}, {'\t', 't'}, {'\v', 'v'}};
        for (auto& cl : controls) with_braces[int(cl[0])] = without_braces[int(cl[0])] = cl[1];
        with_braces[int('{')] = '{';
        with_braces[int('}')] = '}';
    }
};
inline constexpr EscapeTable escape_table{};

template <class C>
inline unsigned class_of(C ch) {
    auto u = static_cast<std::uint32_t>(ch);
    return u < 128 ? unsigned(char_class.c[u]) : unsigned(K_PLAIN);
}

// Index of the first character at or after `i` that may not be K_PLAIN.
template <class C>
inline std::size_t skip_plain(const C* s, std::size_t i, std::size_t n) {
    while (i < n && class_of(s[i]) == K_PLAIN) i++;
    return i;
}
#if defined(__SSE2__)
// Zero in each byte that may not be K_PLAIN, from eight operations:
//  - bytes up to "$" (0x24): the spaces and control characters, the double
//    quote and "$", and also "!" and "#", which are plain (false positives);
//  - "[", "\\", "]" and "{", "|", "}": OR-ing 0x20 folds the first three onto
//    the last three, one range of three ("|" is another false positive);
//  - ";".
// Bytes >= 0x80 are never zero.  A false positive only sends the caller to
// its table lookup, which passes over it.
inline __m128i special_zero(__m128i x) {
    __m128i low = _mm_subs_epu8(x, _mm_set1_epi8(0x24));
    __m128i y = _mm_or_si128(x, _mm_set1_epi8(0x20));
    __m128i braces = _mm_subs_epu8(_mm_sub_epi8(y, _mm_set1_epi8('{')), _mm_set1_epi8(2));
    __m128i semicolon = _mm_xor_si128(x, _mm_set1_epi8(';'));
    return _mm_min_epu8(_mm_min_epu8(low, braces), semicolon);
}

// A bit per byte that may not be K_PLAIN.
inline unsigned maybe_special(__m128i x) {
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(special_zero(x), _mm_setzero_si128())));
}

inline __m128i load16(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

inline bool plain_64(const std::uint8_t* p) {
    __m128i a = _mm_min_epu8(special_zero(load16(p)), special_zero(load16(p + 16)));
    __m128i b = _mm_min_epu8(special_zero(load16(p + 32)), special_zero(load16(p + 48)));
    return !_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(a, b), _mm_setzero_si128()));
}

// Sixteen bytes at a time, four blocks per test while nothing is found; a
// byte flagged here that is plain after all is passed over by the caller's
// table lookup.  Loads stay inside the
// string: the last block of a string of sixteen bytes or more overlaps the
// one before it, and only a shorter string goes through the table.
template <>
inline std::size_t skip_plain<std::uint8_t>(const std::uint8_t* s, std::size_t i, std::size_t n) {
    while (i + 64 <= n) {
        if (!plain_64(s + i)) break;
        i += 64;
    }
    // What is left of a string of 64 bytes or more, when the loop did not
    // stop early, is checked in one step by the 64 bytes that end it.
    if (i < n && n >= 64 && i + 64 > n && plain_64(s + n - 64)) return n;
    while (i + 16 <= n) {
        unsigned bits = maybe_special(load16(s + i));
        if (bits) return i + static_cast<std::size_t>(__builtin_ctz(bits));
        i += 16;
    }
    if (i < n && n >= 16) {
        unsigned bits = maybe_special(load16(s + n - 16)) >> (16 - (n - i));
        return bits ? i + static_cast<std::size_t>(__builtin_ctz(bits)) : n;
    }
    while (i < n && char_class.c[s[i]] == K_PLAIN) i++;
    return i;
}

// Whether a string of 8 to 32 bytes may hold anything but K_PLAIN, from two
// overlapping loads that together cover it exactly: no loop, so no exit to
// mispredict on strings of random lengths.
inline bool may_be_special_8_32(const std::uint8_t* s, std::size_t n) {
    __m128i a, b;
    if (n >= 16) {
        a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + n - 16));
    } else {
        std::uint64_t lo, hi;
        std::memcpy(&lo, s, 8);
        std::memcpy(&hi, s + n - 8, 8);
        a = _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
        b = a;
    }
    return (maybe_special(a) | maybe_special(b)) != 0;
}
#endif

// What one scan learns: the flags `scan` gives, and how many characters
// backslash mode adds (one per escaped character; braces counted apart,
// since only BRACES_UNMATCHED escapes them).
struct Scanned {
    unsigned flags;
    std::size_t escapes;
    std::size_t braces;
};

// `scan` in one pass with counts; the native test holds it equal to `scan`.
// `start` is where the caller found the first character that may matter;
// everything before it is plain.
template <class C>
Scanned scan_counted(const C* s, std::size_t n, std::size_t start = 0) {
    long level = 0, tcl_level = 0;
    bool tcl_unsafe = false, hidden = false;
    unsigned flags = 0;
    std::size_t escapes = 0, braces = 0;
    if (n == 0 || s[0] == '{' || s[0] == '"') flags |= USE_BRACES;
    for (std::size_t i = start; i < n; i++) {
        unsigned k = class_of(s[i]);
        if (k == K_PLAIN) {
            hidden = false;
            // A long plain run is skipped in bulk; short ones are cheaper here.
            if (n - i > 16) i = skip_plain(s, i + 1, n) - 1;
            continue;
        }
        bool escaped = hidden;
        hidden = false;
        switch (k) {
            case K_OPEN:
                braces++;
                level++;
                if (!escaped) tcl_level++;
                break;
            case K_CLOSE:
                braces++;
                if (--level < 0) flags |= DONT_USE_BRACES | BRACES_UNMATCHED;
                if (!escaped && --tcl_level < 0) tcl_unsafe = true;
                break;
            case K_WORD:
            case K_CONTROL:
            case K_NEWLINE:
                escapes++;
                flags |= USE_BRACES;
                break;
            case K_BACKSLASH:
                escapes++;
                if (i + 1 == n || s[i + 1] == '\n')
                    flags = DONT_USE_BRACES | BRACES_UNMATCHED;
                else
                    flags |= USE_BRACES;
                hidden = !escaped;
                break;
            case K_ESCAPE:
                escapes++;
                break;
            default:
                break;
        }
    }
    if (level != 0) flags = DONT_USE_BRACES | BRACES_UNMATCHED;
    if (brace_mode(flags) && (tcl_unsafe || tcl_level != 0)) flags = DONT_USE_BRACES | BRACES_UNMATCHED;
    return {flags, escapes, braces};
}

// `scan_counted` without a branch per character, for short elements with
// something to quote: there each character is special about one time in
// three, which no branch predictor guesses.  A small state machine over the
// character classes does it with one table entry per step:
//  - the state says whether the previous character was a backslash, and
//    whether that one hides this character from Tcl's brace counting;
//  - both brace levels (ours, and Tcl's, which skips hidden braces) live in
//    one integer, biased so that each half stays positive, and a running AND
//    keeps the sign bit of each half only while its level never went below
//    zero;
//  - four byte counters in one integer: escapes, braces, characters that
//    ask for braces, and newlines after a backslash (which forbid braces).
// A backslash at the very end also forbids braces and, as in `scan`, leaves
// USE_BRACES clear; before a newline its clearing is undone by the newline.
struct ShortStep {
    std::int64_t levels;  // added to both biased levels
    std::uint32_t counts;
    std::uint32_t next;  // the next state
};
enum : unsigned { S_PLAIN = 0, S_HIDING = 1, S_ESCAPED_BACKSLASH = 2 };
enum : std::uint32_t { C_ESCAPE = 1, C_BRACE = 1u << 8, C_USE = 1u << 16, C_FORBID = 1u << 24 };
inline constexpr std::int64_t LEVEL_BIAS = std::int64_t(1) << 20;  // far above any short element
inline constexpr std::int64_t LEVEL_SIGNS = LEVEL_BIAS | (LEVEL_BIAS << 32);

struct ShortTable {
    ShortStep step[3][8] = {};
    std::int64_t tcl_step[8] = {};  // the Tcl half of a level step, which a hidden brace does not take
    constexpr ShortTable() {
        for (unsigned st = 0; st < 3; st++) {
            bool hidden = st == S_HIDING, after_backslash = st != S_PLAIN;
            for (unsigned k = 0; k < 8; k++) {
                ShortStep e{0, 0, S_PLAIN};
                std::int64_t delta = k == K_OPEN ? 1 : k == K_CLOSE ? -1 : 0;
                e.levels = delta + (hidden ? 0 : delta * (std::int64_t(1) << 32));
                if (k == K_OPEN || k == K_CLOSE) e.counts |= C_BRACE;
                if (k == K_WORD || k == K_CONTROL || k == K_NEWLINE || k == K_BACKSLASH) e.counts |= C_ESCAPE | C_USE;
                if (k == K_ESCAPE) e.counts |= C_ESCAPE;
                if (k == K_NEWLINE && after_backslash) e.counts |= C_FORBID;
                if (k == K_BACKSLASH) e.next = hidden ? S_ESCAPED_BACKSLASH : S_HIDING;
                step[st][k] = e;
            }
        }
        for (unsigned k = 0; k < 8; k++) tcl_step[k] = step[S_PLAIN][k].levels - step[S_HIDING][k].levels;
    }
};
inline constexpr ShortTable short_table{};

// Class of any code unit by table alone: units of 128 and above are plain.
template <class C>
inline unsigned class_nobranch(C ch) {
    if constexpr (sizeof(C) == 1) {
        return char_class.c[static_cast<std::uint8_t>(ch)];
    } else {
        auto u = static_cast<std::uint32_t>(ch);
        return char_class.c[u < 128 ? u : 128u];  // entry 128 is plain
    }
}

// The byte counters hold up to 255: n must not be more.
// The state is carried in two bits worked out from the class alone (was
// the previous character a backslash, and did it hide this one), so a step
// waits only on a few ALU operations, never on the previous table lookup:
// a hidden brace takes its Tcl half of the level step back, and a newline
// after a backslash adds the count that forbids braces.
template <class C>
Scanned scan_short(const C* s, std::size_t n) {
    const std::int64_t start = LEVEL_BIAS + (LEVEL_BIAS << 32);
    std::int64_t levels = start, signs = LEVEL_SIGNS;
    std::uint32_t counts = 0;
    std::uint64_t hidden = 0, after = 0;  // 0 or 1
    for (std::size_t i = 0; i < n; i++) {
        const unsigned k = class_nobranch(s[i]);
        const ShortStep& e = short_table.step[S_PLAIN][k];
        levels += e.levels - (short_table.tcl_step[k] & -std::int64_t(hidden));
        signs &= levels;
        counts += e.counts + (std::uint32_t(C_FORBID) & -std::uint32_t(after & (k == K_NEWLINE)));
        const std::uint64_t backslash = k == K_BACKSLASH;
        hidden = backslash & (hidden ^ 1);
        after = backslash;
    }
    bool use = (counts & (0xFFu << 16)) || n == 0 || s[0] == '{' || s[0] == '"';
    bool forbid = (counts >> 24) != 0 || !(signs & LEVEL_BIAS);  // forbidden, or our level went below zero
    bool tcl_unsafe = !(signs & (LEVEL_BIAS << 32));
    if (after) use = false, forbid = true;  // a backslash at the end
    unsigned flags = use ? unsigned(USE_BRACES) : 0u;
    if (forbid) flags |= DONT_USE_BRACES | BRACES_UNMATCHED;
    std::int64_t ours = (levels & 0xFFFFFFFF) - LEVEL_BIAS, tcl = (levels >> 32) - LEVEL_BIAS;
    if (ours != 0) flags = DONT_USE_BRACES | BRACES_UNMATCHED;
    if (brace_mode(flags) && (tcl_unsafe || tcl != 0)) flags = DONT_USE_BRACES | BRACES_UNMATCHED;
    return {flags, std::size_t(counts & 0xFF), std::size_t((counts >> 8) & 0xFF)};
}

// What the writer needs to know of an element, in one byte: its final
// flags, and whether backslash mode finds nothing to escape (a plain copy).
using Plan = std::uint8_t;
enum : unsigned { NOTHING_TO_ESCAPE = 16 };

// Scan one element of a list (the first one checked for "#") and return the
// length of its quoted form; `plan` is what write_planned then needs.
// The common element has nothing to quote.  A short one is checked without
// branches (one table lookup per character), a long one by the skip.
// A quick test for an element of at most SHORT_ELEMENT units: true when it
// has nothing to quote; false may also mean only "look closer".
template <class C>
inline bool short_plain(const C* s, std::size_t n) {
#if defined(__SSE2__)
    if constexpr (sizeof(C) == 1)
        if (n >= 8) return !may_be_special_8_32(s, n);
#endif
    unsigned any = 0;
    for (std::size_t i = 0; i < n; i++) any |= class_of(s[i]);
    return any == 0;
}

// Up to this length an element with something to quote is scanned and
// escaped without branches; longer ones have long plain runs to skip.
inline constexpr std::size_t SHORT_ELEMENT = 32;
static_assert(SHORT_ELEMENT <= 255, "scan_short counts in bytes");

template <class C>
std::size_t plan_element(const C* s, std::size_t n, bool first, Plan& plan) {
    if (n == 0) {
        plan = USE_BRACES;
        return 2;
    }
    Scanned sc;
    if (n <= SHORT_ELEMENT) {
        if (short_plain(s, n) && !(first && s[0] == '#')) {
            plan = NOTHING_TO_ESCAPE;
            return n;
        }
        sc = scan_short(s, n);
        if ((sc.flags | sc.escapes | sc.braces) == 0 && !(first && s[0] == '#')) {
            plan = NOTHING_TO_ESCAPE;  // the quick test's false positives
            return n;
        }
    } else {
        std::size_t start = skip_plain(s, 0, n);
        if (start == n && !(first && s[0] == '#')) {
            plan = NOTHING_TO_ESCAPE;
            return n;
        }
        sc = scan_counted(s, n, start);
    }
    if (first) sc.flags = first_element_flags(sc.flags, std::uint32_t(s[0]), n);
    // Both forms are worked out and one is chosen without a branch: which
    // one an element takes is as unpredictable as its characters.
    bool braced = brace_mode(sc.flags);
    unsigned bflags = sc.flags | (s[0] == '{' ? unsigned(BRACES_UNMATCHED) : 0u);  // backslash_flags
    std::size_t added = sc.escapes + ((bflags & BRACES_UNMATCHED) ? sc.braces : 0);
    unsigned bplan = bflags | (added ? 0u : unsigned(NOTHING_TO_ESCAPE));
    plan = Plan(braced ? sc.flags : bplan);
    return braced ? n + 2 : n + added + ((bflags & QUOTE_HASH) ? 1 : 0);
}

template <class C, class O>
inline O* copy_units(const C* s, std::size_t n, O* out) {
    if constexpr (sizeof(C) == 1 && sizeof(O) == 1) {
        // Short runs are the common case; a call to memcpy costs more, and
        // so does a loop whose end depends on a random length.  Two copies
        // of a fixed size that overlap in the middle cover n exactly.
        if (n >= 4 && n <= 16) {
            if (n >= 8) {
                std::uint64_t a, b;
                std::memcpy(&a, s, 8);
                std::memcpy(&b, s + n - 8, 8);
                std::memcpy(out, &a, 8);
                std::memcpy(out + n - 8, &b, 8);
            } else {
                std::uint32_t a, b;
                std::memcpy(&a, s, 4);
                std::memcpy(&b, s + n - 4, 4);
                std::memcpy(out, &a, 4);
                std::memcpy(out + n - 4, &b, 4);
            }
            return out + n;
        }
    }
    if constexpr (sizeof(C) == sizeof(O)) {
        if (n <= 16) {
            for (std::size_t i = 0; i < n; i++) out[i] = static_cast<O>(s[i]);
        } else {
            std::memcpy(out, s, n * sizeof(O));
        }
        return out + n;
    } else {
        for (std::size_t i = 0; i < n; i++) out[i] = static_cast<O>(s[i]);
        return out + n;
    }
}

// Backslash mode for a short element, a character at a time without a
// branch: each step stores two units and advances by one or two, so every
// character but the last may write one unit beyond its own; that unit is
// still inside the element's planned room, which ends at the last one.
template <class C>
inline unsigned escape_of(const char* esc, C ch) {
    auto u = static_cast<std::uint32_t>(ch);
    return static_cast<unsigned char>(esc[u < 128 ? u : 0u]);  // esc[0] is 0: NUL is not escaped
}

template <class C, class O>
O* write_escaped_short(const C* s, std::size_t n, const char* esc, O* out) {
    for (std::size_t i = 0; i + 1 < n; i++) {
        unsigned e = escape_of(esc, s[i]);
        out[0] = e ? O('\\') : static_cast<O>(s[i]);
        out[1] = static_cast<O>(e);
        out += e ? 2 : 1;
    }
    unsigned e = escape_of(esc, s[n - 1]);
    if (e) {
        *out++ = '\\';
        *out++ = static_cast<O>(e);
    } else {
        *out++ = static_cast<O>(s[n - 1]);
    }
    return out;
}

// An element copied while it is checked, for the list writer's one-pass
// attempt: true when the quick tests find nothing to quote (plan_element
// would plan NOTHING_TO_ESCAPE, n units), and `out` then holds the copy;
// false otherwise, with `out` written up to n units and meaning nothing.
// The text is read once, where a scan and then a copy read it twice.  A
// leading "#" of a list's first element is the caller's to look at.
template <class C, class O>
bool copy_if_plain(const C* s, std::size_t n, O* out) {
    if (n == 0) return false;
    if (n <= SHORT_ELEMENT ? !short_plain(s, n) : skip_plain(s, 0, n) != n) return false;
    copy_units(s, n, out);
    return true;
}
#if defined(__SSE2__)
// Sixteen bytes loaded, stored and tested at a time; the last block of a
// string of sixteen bytes or more overlaps the one before, so loads and
// stores stay inside the string and the copy.
template <>
inline bool copy_if_plain<std::uint8_t, std::uint8_t>(const std::uint8_t* s, std::size_t n, std::uint8_t* out) {
    if (n <= SHORT_ELEMENT) {
        if (n == 0 || !short_plain(s, n)) return false;
        copy_units(s, n, out);
        return true;
    }
    __m128i seen = _mm_set1_epi8(-1);  // the minimum of special_zero over all blocks
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m128i x = load16(s + i);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), x);
        seen = _mm_min_epu8(seen, special_zero(x));
    }
    if (i < n) {
        __m128i x = load16(s + n - 16);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n - 16), x);
        seen = _mm_min_epu8(seen, special_zero(x));
    }
    return !_mm_movemask_epi8(_mm_cmpeq_epi8(seen, _mm_setzero_si128()));
}
#endif

// `write_quoted` with whole runs copied, as plan_element planned it.
template <class C, class O>
O* write_planned(const C* s, std::size_t n, Plan plan, O* out) {
    if (n == 0) {
        *out++ = '{';
        *out++ = '}';
        return out;
    }
    if (brace_mode(plan)) {
        *out++ = '{';
        out = copy_units(s, n, out);
        *out++ = '}';
        return out;
    }
    if (plan & QUOTE_HASH) *out++ = '\\';
    if (plan & NOTHING_TO_ESCAPE) return copy_units(s, n, out);
    // What follows the backslash for each escaped ASCII character; braces
    // only when BRACES_UNMATCHED asks for them.
    const char* esc = (plan & BRACES_UNMATCHED) ? escape_table.with_braces : escape_table.without_braces;
    if (n <= SHORT_ELEMENT) return write_escaped_short(s, n, esc, out);
    std::size_t i = 0;
    while (i < n) {
        auto u = static_cast<std::uint32_t>(s[i]);
        if (u < 128 && esc[u]) {
            *out++ = '\\';
            *out++ = static_cast<O>(esc[u]);
            i++;
        } else if (n - i > 16 && class_of(s[i]) == K_PLAIN) {
            std::size_t j = skip_plain(s, i + 1, n);
            out = copy_units(s + i, j - i, out);
            i = j;
        } else {
            *out++ = static_cast<O>(s[i++]);
        }
    }
    return out;
}

// A whole list of elements of one code-unit type, as the list writer builds
// it: each element scanned, the first one checked for "#", quoted, joined by
// single spaces.  `Text` is any container of contiguous code units.
template <class Text>
std::size_t list_length(const Text* elems, std::size_t count, Plan* plans) {
    std::size_t total = count ? count - 1 : 0;
    for (std::size_t i = 0; i < count; i++) total += plan_element(elems[i].data(), elems[i].size(), i == 0, plans[i]);
    return total;
}
template <class Text, class O>
O* write_list(const Text* elems, std::size_t count, const Plan* plans, O* out) {
    for (std::size_t i = 0; i < count; i++) {
        if (i) *out++ = ' ';
        out = write_planned(elems[i].data(), elems[i].size(), plans[i], out);
    }
    return out;
}

}  // namespace movarn::quote
