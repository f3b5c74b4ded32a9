#pragma once
// The capture platform: cameras (V4L2 or the virtual folder), sessions, photo output, preview.
#include "platform/capture/capture_device.h"
#include "platform/capture/capture_session.h"
#include "platform/capture/photo_output.h"
#include "platform/capture/preview_layer.h"
#include "platform/capture/virtual_camera.h"
