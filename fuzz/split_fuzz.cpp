// The list splitter of tcl/shell/split.hpp against Tcl (8.6 or 9.0): any text, in any
// code-unit width, splits into the same elements as Tcl_SplitList (and
// Tcl_ListObjGetElements) gives, or is refused with the same message.
#include "../tcl/shell/split.hpp"
#include "oracle.hpp"

using namespace movarn;
using fuzz::Units;

static std::size_t tcl_length(std::uint32_t c) { return c == 0 ? 2 : c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// The splitter under the rules of the Tcl that judges it.
static const split::Rules rules = fuzz::tcl_major >= 9 ? split::Rules::tcl9 : split::Rules::tcl86;

template <class C>
static fuzz::Split split_as(const std::vector<C>& text, bool& astral_junk) {
    fuzz::Split out;
    std::size_t p = 0;
    split::Element e{};
    split::Error err;
    std::vector<std::uint32_t> buf;
    while (split::find_element(text.data(), text.size(), p, e, err)) {
        Units element;
        if (e.literal) {
            element.assign(text.begin() + (std::ptrdiff_t)e.start, text.begin() + (std::ptrdiff_t)(e.start + e.size));
        } else {
            split::collapse(text.data() + e.start, e.size, buf, rules);
            element.assign(buf.begin(), buf.end());
        }
        out.elements.push_back(fuzz::tcl_utf8(element));
    }
    if (err.what != split::Failure::none) {
        out.ok = false;
        out.elements.clear();
        std::size_t end = split::junk_end(text.data(), text.size(), err.junk, tcl_length);
        Units junk(text.begin() + (std::ptrdiff_t)err.junk, text.begin() + (std::ptrdiff_t)end);
        for (std::size_t i = err.junk; err.junk && i < text.size() && i < err.junk + 20; i++)
            astral_junk = astral_junk || text[i] > 0xFFFF;
        out.message = split::message(err, err.junk ? fuzz::tcl_utf8(junk) : "");
    }
    return out;
}

// Tcl's bytes as code points: C0 80 is NUL, three bytes a character of the
// BMP (a surrogate half included), four bytes one beyond it; a byte that
// starts no such form stands for itself.
static Units from_tcl_utf8(const std::string& s) {
    Units out;
    for (std::size_t i = 0; i < s.size();) {
        unsigned b = (unsigned char)s[i];
        std::size_t len = b >= 0xF0 && b < 0xF5 ? 4 : b >= 0xE0 && b < 0xF0 ? 3 : b >= 0xC0 && b < 0xE0 ? 2 : 1;
        bool whole = len > 1 && i + len <= s.size();
        for (std::size_t k = 1; whole && k < len; k++) whole = ((unsigned char)s[i + k] & 0xC0) == 0x80;
        if (!whole) {
            out.push_back(b);
            i++;
            continue;
        }
        std::uint32_t c = b & (0x7F >> len);
        for (std::size_t k = 1; k < len; k++) c = (c << 6) | ((unsigned char)s[i + k] & 0x3F);
        out.push_back(c);
        i += len;
    }
    return out;
}

// Under Tcl 9's rules the splitter keeps every character, as Tcl 9 does.
// One difference stays: Tcl 9 reads a backslash before a surrogate pair
// written as two halves as one before the high half alone, so the pair
// comes out as two halves; the splitter gives the one character they make,
// which is what tkinter makes of those two halves too.  Against Tcl 9 an
// element agrees where it is Tcl's but for such pairs.
static bool same_but_joined_pairs(const std::string& tcl, const std::string& ours) {
    if (tcl == ours) return true;
    Units t = from_tcl_utf8(tcl), o = from_tcl_utf8(ours);
    std::size_t i = 0, j = 0;
    for (; i < t.size() && j < o.size(); i++, j++) {
        if (t[i] == o[j]) continue;
        if (t[i] >= 0xD800 && t[i] <= 0xDBFF && i + 1 < t.size() && t[i + 1] >= 0xDC00 && t[i + 1] <= 0xDFFF &&
            o[j] == 0x10000 + ((t[i] - 0xD800) << 10) + (t[i + 1] - 0xDC00)) {
            i++;
            continue;
        }
        return false;
    }
    return i == t.size() && j == o.size();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Oracle& oracle = fuzz::oracle();
    fuzz::Text in = fuzz::decode_text(data, size);
    oracle.describe("width " + std::to_string(in.width) + ": " + fuzz::show(in.text));
    std::string tcl_text = fuzz::tcl_utf8(in.text);
    fuzz::with_width(in.width, [&](auto unit) {
        using C = decltype(unit);
        bool astral_junk = false;
        fuzz::Split ours = split_as(fuzz::as_width<C>(in.text), astral_junk);
        if (astral_junk && fuzz::tcl_major < 9) {
            // Tcl 8.6 quotes junk by bytes and may cut a character beyond the
            // BMP in two: only its verdict is compared.  Tcl 9 leaves out a
            // character that would cross the 20th byte whole, as the splitter
            // does, so there the message is compared too.
            if (oracle.tcl_split(tcl_text).ok) oracle.fail("Tcl reads the list, the splitter refused it", tcl_text);
            return;
        }
        oracle.check_split(tcl_text, ours, fuzz::tcl_major >= 9 ? fuzz::SameElement(same_but_joined_pairs) : nullptr);
    });
    return 0;
}
