// The bench image on the virtual board: run a scenario and write its outputs, or
// watch its report live in a terminal. See docs/simulator.md.
#include "cellprobe_image.h"
#include "cli.h"

int main(int argc, char** argv) {
    return simtool::tool_main(argc, argv, simtool::cellprobe_profile());
}
