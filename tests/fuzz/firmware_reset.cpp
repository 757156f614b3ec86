/*
 * Thin wrappers over sim::host_image: the snapshot aborts rather than save empty sections, and the
 * restore comes before another board is permitted.
 */
#include "firmware_reset.h"

#include <cstdio>
#include <cstdlib>

#include "board.h"
#include "host_image.h"

namespace fuzz {

void snapshot_firmware() {
    if (!sim::host_image::has_state()) {
        std::fputs("snapshot_firmware: the image's state sections are empty\n", stderr);
        std::abort();
    }
    sim::host_image::take_load_time_state();
}

void reset_firmware() {
    sim::host_image::restore_load_time_state();
    sim::Board::allow_another_board();
}

}  // namespace fuzz
