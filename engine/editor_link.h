#pragma once
// The engine's one call into the editing screen: the preset loader hands on a model size
// named by a preset file. The editing screen implements EditorLink and registers itself.
#include <atomic>
#include <string>

class EditorLink {
public:
    virtual ~EditorLink() = default;
    // Called on the render queue; the screen only stores the size string.
    virtual void setCurSize(const std::string& size) = 0;
};

// The one editing screen, or null while none is registered.
extern std::atomic<EditorLink*> _EditorInstance;
