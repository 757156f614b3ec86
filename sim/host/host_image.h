// The host compile's writable state: the .data and .bss of the image's archive,
// which the build gathers into sections of their own (cmake/firmware-host.cmake).
// Putting it back to its load-time contents is what the chip's start-up code does
// at every reset (it copies .data from flash and clears .bss): the host core's
// restart in place.
#pragma once

namespace sim::host_image {

// Whether this program links an image whose state sections the build gathered.
bool has_state();
// Keeps the load-time contents; the first call counts, and must come before the
// image first runs (the first host-core board makes it).
void take_load_time_state();
// Puts them back. Only while the image is not running.
void restore_load_time_state();

}  // namespace sim::host_image
