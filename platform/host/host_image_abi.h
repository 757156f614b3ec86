// The one interface between a host image (the firmware compiled for the host,
// a shared object) and the virtual board that loads it. Plain C types only: the
// image has no undefined reference into the board, and the board names nothing
// of the image but the entry table below, which it finds by name once loaded.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The chip's address ranges that the image's register proxies stand in for: the
// peripherals (0x40000000 on) and the system control space (0xE000E000 on).
#define HOST_IMAGE_PERIPH_BASE 0x40000000u
#define HOST_IMAGE_PERIPH_SIZE 0x24000u
#define HOST_IMAGE_SCS_BASE 0xE000E000u
#define HOST_IMAGE_SCS_SIZE 0x1000u

// What the board serves, handed to the image when the board attaches it. An
// address is the chip's bus address; a value is pointer-wide so that a DMA memory
// address of the image's RAM survives the trip through CMAR. An access outside
// both ranges arrives as address 0.
struct HostImageBus {
    void* board;
    uintptr_t (*read)(void* board, uint32_t address);
    void (*write)(void* board, uint32_t address, uintptr_t value);
    // One turn of a loop that only reads RAM.
    void (*spin)(void* board);
};

#define HOST_IMAGE_ABI_VERSION 1u
#define HOST_IMAGE_ENTRY_SYMBOL "host_image_entry"

struct HostImageEntry {
    uint32_t abi_version;
    // Every register access and spin of this copy of the image goes to `bus`,
    // which the board keeps alive while the copy is attached to it.
    void (*attach)(const struct HostImageBus* bus);
    // The image's main and its SysTick vector.
    int (*main)(void);
    void (*systick)(void);
    // The image's writable state, which the build gathers into two ranges: a
    // reset of the chip puts them back to their load-time contents, as the start-up
    // code copies .data and clears .bss. Null where the image has none.
    unsigned char* data_begin;
    unsigned char* data_end;
    unsigned char* bss_begin;
    unsigned char* bss_end;
};

#ifdef __cplusplus
}
#endif
