// What the images send at start-up, for tests that compare serial bytes.
#pragma once

#include <string>

namespace testing_support {

inline const std::string kBanner =
    std::string("\r\n Ambervolt \r\n") + "\r\n www.ambervolt.example \r\n" +
    "\r\n ========================= \r\n" + "\r\n" + std::string(27, ' ') + "\r\n";

}  // namespace testing_support
