/*
 * Settles the process's host image path before a board is built on it. An ARM image in the option
 * stays there, and a host image is still chosen.
 */
#include "image_path.h"

#include <filesystem>
#include <system_error>

#include "host_image.h"
#include "image_kind.h"

#ifndef CELLKEEPER_HOST_IMAGE_DIR
#error "the build names the folder of its host images"
#endif

namespace simtool {

void choose_image(const std::string& image_name, std::string& option) {
    if (!option.empty() && sim::image_kind(option) == sim::ImageKind::Host) {
        sim::HostImage::set_default_path(option);
        option.clear();
        return;
    }
    const std::string file = "lib" + image_name + "_host.so";
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    const auto sibling = self.parent_path() / file;
    // A failed link read leaves `self` empty, and `sibling` would then be looked up in the current
    // directory, so the error is tested first.
    if (!error && std::filesystem::exists(sibling, error)) {
        sim::HostImage::set_default_path(sibling.string());
        return;
    }
    sim::HostImage::set_default_path(
        (std::filesystem::path(CELLKEEPER_HOST_IMAGE_DIR) / file).string());
}

}  // namespace simtool
