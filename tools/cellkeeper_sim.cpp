// The charger image on the virtual board: run a scenario and write its outputs,
// or work the charger live in a terminal. See docs/simulator.md.
#include "cellkeeper_image.h"
#include "cli.h"

int main(int argc, char** argv) {
    return simtool::tool_main(argc, argv, simtool::cellkeeper_profile());
}
