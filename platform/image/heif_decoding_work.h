#pragma once
// What decoding one picture of a HEIF file would build, measured from the file's boxes before
// any decoder runs, so that a small file cannot make the decoder build huge canvases.
#include <QByteArray>
#include <libheif/heif.h>

#include <string>

namespace platform::heif {

// Why decoding the item of the file read into ctx is not plausible work for a picture file;
// empty when it is. A plausible item leaves ctx refusing any coded picture wider or taller than
// the pictures the file declares for it.
std::string PrepareDecoding(heif_context* ctx, const QByteArray& file, heif_item_id item);

}  // namespace platform::heif
