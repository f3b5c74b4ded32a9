#pragma once
// OpenCV's parallel loops (cv::parallel_for_, used by its own functions and by the kernels) run on
// a pool of the program's own instead of OpenCV's built-in one. The built-in pool starts its
// threads lazily from inside its worker threads and ends the program when one cannot start (a
// process or memory limit); this pool starts its workers from the thread that runs a loop, and
// one that cannot start leaves fewer workers: at worst the calling thread runs every stripe.
// The stripes, and so the results, are those of any other pool.

// Installs the pool as OpenCV's loop backend; call it early in main, before any OpenCV call.
void UseOwnParallelLoops();
