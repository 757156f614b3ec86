// A true reset of the image inside one process, for the fuzz build only (see
// CMakeLists.txt): the image's writable state goes back to its load-time contents.
#pragma once

namespace fuzz {

// Keeps the load-time contents of the image's state; call once, before any board
// has run the image.
void snapshot_firmware();
// Puts them back: the image's static state is as a new process has it, and the
// next board may be made (sim::Board::allow_another_board). Call only while no
// board exists.
void reset_firmware();

}  // namespace fuzz
