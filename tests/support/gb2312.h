// Screen texts for tests, written as UTF-8 and handed to the firmware as the
// GB2312 byte strings it draws.
#pragma once

#include <iconv.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "Charger.h"

namespace testing_support {

// UTF-8 to GB2312 (ASCII stays as it is).
inline std::string gb2312(std::string_view utf8) {
    iconv_t cd = iconv_open("GB2312", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1))
        throw std::runtime_error("iconv has no UTF-8 to GB2312 conversion");
    std::string in(utf8);
    std::string out(in.size() * 2 + 1, '\0');
    char* inp = in.data();
    char* outp = out.data();
    std::size_t inleft = in.size(), outleft = out.size();
    const std::size_t done = iconv(cd, &inp, &inleft, &outp, &outleft);
    iconv_close(cd);
    if (done == static_cast<std::size_t>(-1)) throw std::runtime_error("not GB2312 text: " + in);
    out.resize(out.size() - outleft);
    return out;
}

// A byte string as the firmware's text functions take it (zero-terminated).
inline const INT8U* text(const std::string& s) { return reinterpret_cast<const INT8U*>(s.c_str()); }

}  // namespace testing_support
