/*
 * Describes an image without charge functions: a scenario that picks bay 1's charge method is
 * refused with its file and line, and the report is cut out of the serial log by searching it
 * backwards.
 */
#include "cellprobe_image.h"

#include "runner.h"
#include "scenario.h"

namespace simtool {

ImageProfile cellprobe_profile() {
    ImageProfile image;
    image.name = "cellprobe";
    image.check_setup = [](const BoardSetup& setup, const std::string& file) {
        if (setup.bay1_charge_method) {
            throw ScenarioError(
                file + ":" + std::to_string(setup.bay1_charge_method_line) +
                ":1: board.bay1_charge_method: the cellprobe image has no charge functions");
        }
    };
    // The latest complete block of the report: from its first line to the blank
    // line that closes it.
    image.report = [](const std::vector<LogLine>& log) {
        std::vector<std::string> block;
        for (std::size_t end = log.size(); end-- > 0;) {
            if (log[end].text.rfind(" STM32 Vref", 0) != 0) continue;
            std::size_t begin = end;
            while (begin > 0 && end - begin < 7) --begin;
            for (std::size_t i = begin; i <= end; ++i) block.push_back(log[i].text);
            break;
        }
        if (block.empty()) block.emplace_back("(no report yet)");
        return block;
    };
    return image;
}

}  // namespace simtool
