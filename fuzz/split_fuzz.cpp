// The list splitter of tcl/shell/split.hpp against Tcl (8.6 or 9.0): any text, in any
// code-unit width, splits into the same elements as Tcl_SplitList (and
// Tcl_ListObjGetElements) gives, or is refused with the same message.
#include "../tcl/shell/split.hpp"
#include "oracle.hpp"

using namespace movarn;
using fuzz::Units;

static std::size_t tcl_length(std::uint32_t c) { return c == 0 ? 2 : c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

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
            split::collapse(text.data() + e.start, e.size, buf);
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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Oracle& oracle = fuzz::oracle();
    fuzz::Text in = fuzz::decode_text(data, size);
    oracle.describe("width " + std::to_string(in.width) + ": " + fuzz::show(in.text));
    std::string tcl_text = fuzz::tcl_utf8(in.text);
    fuzz::with_width(in.width, [&](auto unit) {
        using C = decltype(unit);
        bool astral_junk = false;
        fuzz::Split ours = split_as(fuzz::as_width<C>(in.text), astral_junk);
        if (astral_junk) {
            // Tcl quotes junk by bytes and may cut a character beyond the BMP
            // in two: only its verdict is compared.
            if (oracle.tcl_split(tcl_text).ok) oracle.fail("Tcl reads the list, the splitter refused it", tcl_text);
            return;
        }
        oracle.check_split(tcl_text, ours);
    });
    return 0;
}
