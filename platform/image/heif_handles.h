#pragma once
// Owning handles of libheif's objects and the text of its errors, for the HEIF reader and writer.
#include <libheif/heif.h>

#include <memory>
#include <string>

namespace platform::heif {

using ContextPtr = std::unique_ptr<heif_context, decltype(&heif_context_free)>;
using HandlePtr = std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)>;
using ImagePtr = std::unique_ptr<heif_image, decltype(&heif_image_release)>;

inline std::string ErrorText(const char* what, const heif_error& err) {
    return std::string(what) + ": " + (err.message ? err.message : "unknown error");
}

}  // namespace platform::heif
