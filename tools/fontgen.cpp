// Generates cellkeeper/Src/ZIKU.cpp, the display's two fonts, from the bitmap
// fonts that Debian ships: the X11 misc-fixed 6x12 face for the Latin glyphs and
// the 12-pixel face of WenQuanYi Bitmap Song for the Hanzi, both read with
// FreeType. The Hanzi's GB2312 codes come from iconv.
//
//   fontgen -o FILE        write the generated source
//   fontgen --check FILE   exit 1 unless FILE is exactly what would be generated
//   --latin PATH, --hanzi PATH   other copies of the two fonts
#include <ft2build.h>
#include FT_FREETYPE_H

#include <iconv.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kLatinFont = "/usr/share/fonts/X11/misc/6x12.pcf.gz";
constexpr const char* kHanziFont = "/usr/share/fonts/X11/misc/wenquanyi_9pt.pcf";

// The Hanzi in the order of the glyph index, entries 1 to 54. Entry 0 is the
// blank glyph under the code of two spaces; entry 55, a single space and the
// terminator, closes the index as a string.
constexpr std::string_view kHanzi[] = {
    "未", "完", "成", "检", "标", "准", "快", "速", "内", "阻", "放", "修", "正",  //  1..13
    "矫", "零", "环", "电", "池", "压", "流", "温", "度", "芯", "片", "软", "硬",  // 14..26
    "件", "版", "本", "系", "统", "功", "能", "状", "态", "监", "视", "充", "电",  // 27..39
    "参", "数", "调", "整", "复", "制", "测", "试", "信", "息", "智", "器",        // 40..51
    "青", "禾", "坊",                                                              // 52..54
};
constexpr int kHanziGlyphs = 56;

// A glyph as pixels, row-major, before it is packed into the bank layout.
struct Bitmap {
    int width;
    int height;
    std::vector<bool> ink;
    Bitmap(int w, int h) : width(w), height(h), ink(static_cast<std::size_t>(w * h), false) {}
    void set(int x, int y) { ink[static_cast<std::size_t>(y * width + x)] = true; }
    bool at(int x, int y) const { return ink[static_cast<std::size_t>(y * width + x)]; }
};

// The display's layout: for each of two banks of 8 rows, one byte per column,
// bit 0 the top row of the bank; the upper bank's columns first.
std::vector<std::uint8_t> pack_banks(const Bitmap& glyph) {
    std::vector<std::uint8_t> bytes;
    for (int bank = 0; bank < 2; ++bank) {
        for (int x = 0; x < glyph.width; ++x) {
            std::uint8_t byte = 0;
            for (int bit = 0; bit < 8; ++bit) {
                const int y = bank * 8 + bit;
                if (y < glyph.height && glyph.at(x, y))
                    byte = static_cast<std::uint8_t>(byte | (1u << bit));
            }
            bytes.push_back(byte);
        }
    }
    return bytes;
}

class FreeType {
public:
    FreeType() {
        if (FT_Init_FreeType(&library_) != 0) throw std::runtime_error("FreeType does not start");
    }
    FreeType(const FreeType&) = delete;
    FreeType& operator=(const FreeType&) = delete;
    ~FreeType() { FT_Done_FreeType(library_); }
    FT_Library get() const { return library_; }

private:
    FT_Library library_ = nullptr;
};

// One bitmap strike of a font file.
class Face {
public:
    Face(const FreeType& freetype, const std::string& path, int pixel_height) : path_(path) {
        if (FT_New_Face(freetype.get(), path.c_str(), 0, &face_) != 0)
            throw std::runtime_error(path + ": FreeType cannot open it");
        for (int i = 0; i < face_->num_fixed_sizes; ++i) {
            if (face_->available_sizes[i].height == pixel_height ||
                face_->available_sizes[i].y_ppem >> 6 == pixel_height) {
                if (FT_Select_Size(face_, i) != 0) break;
                ascender_ = static_cast<int>(face_->size->metrics.ascender >> 6);
                return;
            }
        }
        FT_Done_Face(face_);
        throw std::runtime_error(path + ": no " + std::to_string(pixel_height) +
                                 "-pixel bitmap strike");
    }
    Face(const Face&) = delete;
    Face& operator=(const Face&) = delete;
    ~Face() { FT_Done_Face(face_); }

    // The glyph of a code point drawn into a cell of the given size with the
    // baseline `baseline` rows below the cell's top. Fails if any ink would fall
    // outside the box of `ink_width` x `ink_height` pixels at the cell's top left:
    // the fonts must fit as they are, never cropped.
    Bitmap render(char32_t code, int width, int height, int baseline, int ink_width,
                  int ink_height) const {
        if (FT_Load_Char(face_, code, FT_LOAD_RENDER | FT_LOAD_MONOCHROME | FT_LOAD_TARGET_MONO) !=
            0)
            throw std::runtime_error(path_ + ": no glyph for U+" + hex(code));
        const FT_GlyphSlot slot = face_->glyph;
        const FT_Bitmap& bitmap = slot->bitmap;
        if (bitmap.pixel_mode != FT_PIXEL_MODE_MONO)
            throw std::runtime_error(path_ + ": glyph U+" + hex(code) + " is not a one-bit bitmap");
        Bitmap out(width, height);
        for (unsigned row = 0; row < bitmap.rows; ++row) {
            const unsigned char* bits =
                bitmap.buffer + static_cast<std::ptrdiff_t>(row) * bitmap.pitch;
            for (unsigned col = 0; col < bitmap.width; ++col) {
                if (((bits[col >> 3] >> (7 - (col & 7))) & 1) == 0) continue;
                const int x = slot->bitmap_left + static_cast<int>(col);
                const int y = baseline - slot->bitmap_top + static_cast<int>(row);
                if (x < 0 || y < 0 || x >= ink_width || y >= ink_height)
                    throw std::runtime_error(
                        path_ + ": glyph U+" + hex(code) + " has ink at column " +
                        std::to_string(x) + ", row " + std::to_string(y) + ", outside its " +
                        std::to_string(ink_width) + " x " + std::to_string(ink_height) + " box");
                out.set(x, y);
            }
        }
        return out;
    }

    int ascender() const { return ascender_; }

    static std::string hex(char32_t code) {
        char text[16];
        std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(code));
        return text;
    }

private:
    std::string path_;
    FT_Face face_ = nullptr;
    int ascender_ = 0;
};

// One UTF-8 character to its code point.
char32_t decode_utf8(std::string_view s) {
    const auto b = [&](std::size_t i) {
        return static_cast<char32_t>(static_cast<unsigned char>(s[i]));
    };
    if (s.size() == 3 && (b(0) & 0xF0) == 0xE0)
        return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    throw std::runtime_error("expected one three-byte UTF-8 character: " + std::string(s));
}

// GB2312 code of one character, as the two bytes the firmware's texts hold.
class Gb2312 {
public:
    Gb2312() : cd_(iconv_open("GB2312", "UTF-8")) {
        if (cd_ == reinterpret_cast<iconv_t>(-1))
            throw std::runtime_error("iconv has no UTF-8 to GB2312 conversion");
    }
    Gb2312(const Gb2312&) = delete;
    Gb2312& operator=(const Gb2312&) = delete;
    ~Gb2312() { iconv_close(cd_); }

    std::array<std::uint8_t, 2> encode(std::string_view utf8) const {
        std::string in(utf8);
        char out[8];
        char* inp = in.data();
        char* outp = out;
        std::size_t inleft = in.size();
        std::size_t outleft = sizeof out;
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd_, &inp, &inleft, &outp, &outleft) == static_cast<std::size_t>(-1) ||
            inleft != 0 || sizeof out - outleft != 2)
            throw std::runtime_error("not a GB2312 Hanzi: " + in);
        const std::array<std::uint8_t, 2> code{static_cast<std::uint8_t>(out[0]),
                                               static_cast<std::uint8_t>(out[1])};
        if (code[0] < 0xA0 || code[1] < 0xA0) throw std::runtime_error("not a GB2312 Hanzi: " + in);
        return code;
    }

private:
    iconv_t cd_;
};

std::string hex_bytes(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    char text[8];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(text, sizeof text, "0x%02X", bytes[i]);
        if (i != 0) out += ", ";
        out += text;
    }
    return out;
}

std::string latin_name(int code) {
    if (code == '\'') return "'\\''";
    if (code == '\\') return "'\\\\'";
    if (code > 0x20 && code < 0x7F) return std::string("'") + static_cast<char>(code) + "'";
    return "blank";
}

std::string generate(const std::string& latin_path, const std::string& hanzi_path) {
    const FreeType freetype;
    const Face latin(freetype, latin_path, 12);
    const Face hanzi(freetype, hanzi_path, 12);
    const Gb2312 gb2312;

    std::ostringstream out;
    out << "// The display's fonts, in the layout the text layer sends them: per glyph the\n"
           "// columns of the upper bank, then those of the lower bank, one byte a column,\n"
           "// bit 0 the top pixel.\n"
           "//\n"
           "// Generated by tools/fontgen; do not edit. To regenerate:\n"
           "//   cmake --build --preset host --target ziku\n"
           "// and the test fontgen.reproduces_ZIKU checks that this file is what the\n"
           "// generator makes from the fonts below.\n"
           "//\n"
           "// ascii: the X11 misc-fixed 6x12 font (Debian package xfonts-base,\n"
           "// /usr/share/fonts/X11/misc/6x12.pcf.gz), codes 0x21 to 0x7E in rows 0 to 11;\n"
           "// licence: \"Public domain font. Share and enjoy.\"\n"
           "//\n"
           "// Hzk: the 12-pixel face of WenQuanYi Bitmap Song (Debian package xfonts-wqy,\n"
           "// /usr/share/fonts/X11/misc/wenquanyi_9pt.pcf), each glyph in rows 0 to 10 and\n"
           "// columns 0 to 10; copyright (C) 2004-2007 WenQuanYi's Board of Trustees and\n"
           "// Qianqian Fang, licence GPL version 2 with the font embedding exception. The\n"
           "// glyphs are the font's own pixels, unaltered.\n"
           "//\n"
           "// HzkIndex: the GB2312 code of each Hzk glyph, first byte first.\n"
           "#include \"ZIKU.h\"\n\n";

    // Baseline of the misc-fixed cell: its ascent, so the 12 rows fill rows 0 to 11.
    out << "const INT8U ascii[128][12] = {\n";
    for (int code = 0; code < 128; ++code) {
        Bitmap glyph(6, 16);
        if (code > 0x20 && code < 0x7F)
            glyph = latin.render(static_cast<char32_t>(code), 6, 16, latin.ascender(), 6, 12);
        char label[8];
        std::snprintf(label, sizeof label, "0x%02X", code);
        out << "    {" << hex_bytes(pack_banks(glyph)) << "},  // " << label << " "
            << latin_name(code) << "\n";
    }
    out << "};\n\n";

    // The WenQuanYi 12-pixel glyphs stand 10 pixels above their baseline at most:
    // a baseline at row 10 puts the tallest at row 0 and the 11-row ink in rows 0 to 10.
    std::vector<std::vector<std::uint8_t>> glyphs(kHanziGlyphs, pack_banks(Bitmap(12, 16)));
    std::vector<std::array<std::uint8_t, 2>> codes(kHanziGlyphs, {0x20, 0x20});
    codes[kHanziGlyphs - 1] = {0x20, 0x00};
    for (std::size_t i = 0; i < std::size(kHanzi); ++i) {
        glyphs[i + 1] = pack_banks(hanzi.render(decode_utf8(kHanzi[i]), 12, 16, 10, 11, 11));
        codes[i + 1] = gb2312.encode(kHanzi[i]);
    }
    const auto label = [&](std::size_t n) {
        char text[32];
        if (n == 0) return std::string("0 blank (two spaces)");
        if (n == kHanziGlyphs - 1) return std::to_string(n) + " blank (a space and the terminator)";
        std::snprintf(text, sizeof text, " (%02X%02X)", codes[n][0], codes[n][1]);
        return std::to_string(n) + " " + std::string(kHanzi[n - 1]) + text;
    };

    out << "const INT8U Hzk[56][24] = {\n";
    for (std::size_t n = 0; n < glyphs.size(); ++n)
        out << "    {" << hex_bytes(glyphs[n]) << "},  // " << label(n) << "\n";
    out << "};\n\n";

    out << "const INT8U HzkIndex[112] = {\n";
    for (std::size_t n = 0; n < codes.size(); ++n)
        out << "    " << hex_bytes({codes[n][0], codes[n][1]}) << ",  // " << label(n) << "\n";
    out << "};\n";
    return out.str();
}

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// First line that differs, for the check's message.
std::string first_difference(const std::string& want, const std::string& have) {
    std::istringstream a(want), b(have);
    std::string la, lb;
    for (int line = 1;; ++line) {
        const bool ga = static_cast<bool>(std::getline(a, la));
        const bool gb = static_cast<bool>(std::getline(b, lb));
        if (!ga && !gb) return "the files differ only in their line endings";
        if (la != lb || ga != gb)
            return "line " + std::to_string(line) + ": generated\n  " +
                   (ga ? la : "(end of file)") + "\ncommitted\n  " + (gb ? lb : "(end of file)");
    }
}

int usage() {
    std::cerr << "usage: fontgen [--latin FONT] [--hanzi FONT] (-o FILE | --check FILE)\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string latin = kLatinFont;
    std::string hanzi = kHanziFont;
    std::string output;
    std::string check;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc) return usage();
        if (arg == "--latin")
            latin = argv[++i];
        else if (arg == "--hanzi")
            hanzi = argv[++i];
        else if (arg == "-o")
            output = argv[++i];
        else if (arg == "--check")
            check = argv[++i];
        else
            return usage();
    }
    if (output.empty() == check.empty()) return usage();
    try {
        const std::string source = generate(latin, hanzi);
        if (!output.empty()) {
            std::ofstream out(output, std::ios::binary);
            out << source;
            if (!out.flush()) throw std::runtime_error(output + ": cannot write");
            return 0;
        }
        const auto committed = read_file(check);
        if (!committed) throw std::runtime_error(check + ": cannot read");
        if (*committed != source) {
            std::cerr << "fontgen: " << check << " is not what the generator makes from the fonts\n"
                      << first_difference(source, *committed) << "\n";
            return 1;
        }
        std::cout << "fontgen: " << check << " matches the fonts byte for byte\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "fontgen: " << e.what() << "\n";
        return 1;
    }
}
