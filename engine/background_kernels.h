#pragma once
// Single-plane blur kernels of the background pass. A plane is width * height bytes, row after
// row without gaps. Every kernel but the Gaussian reads from a private copy of the plane and
// writes the plane, so each output pixel comes from the unblurred plane.
#include "engine/gaussian_plane_blur.h"
#include "engine/kernel_rows.h"
#include "engine/motion_blur.h"
#include "engine/noise_blur.h"
#include "engine/spin_blur.h"
#include "engine/zoom_blur.h"
