/*
 * Holds the registered editing screen, empty until one registers.
 */
#include "engine/editor_link.h"

std::atomic<EditorLink*> _EditorInstance{nullptr};
