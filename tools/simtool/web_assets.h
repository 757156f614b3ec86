// The live page and the report page: their HTML, script and style, built into
// the tools from tools/simtool/web/.
#pragma once

#include <string_view>

namespace simtool {

// "index.html", "page.js", "lcd.js", "style.css", "report.html", "report.js";
// empty for any other name.
std::string_view web_asset(std::string_view name);

}  // namespace simtool
