/*
 * Keeps one Qt logging category per area and writes trace and warning lines through it. The
 * categories live in a map that is made on first use and never freed, so a returned reference
 * stays valid for the whole run. FormatLine first measures the text with vsnprintf on a copy of
 * the argument list, then formats into a buffer of exactly that size.
 */
#include "platform/foundation/log.h"

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace platform {

namespace {

struct AreaEntry {
    // name is declared before category, so it is built first and c_str() already points at the
    // finished text. Swapping the two members would hand the category a pointer into a string that
    // is not yet built.
    explicit AreaEntry(const std::string& area) : name("lumetto." + area), category(name.c_str(), QtInfoMsg) {}
    const std::string name;  // the category keeps a pointer to it
    QLoggingCategory category;
};

}  // namespace

const QLoggingCategory& LogCategory(const std::string& area) {
    static std::mutex mutex;
    // Kept to the end: a thread may still log while the program exits.
    static auto* const areas = new std::map<std::string, std::unique_ptr<AreaEntry>>();
    std::lock_guard<std::mutex> lock(mutex);
    std::unique_ptr<AreaEntry>& entry = (*areas)[area];
    if (!entry) entry = std::make_unique<AreaEntry>(area);
    return entry->category;
}

void TraceLine(const QLoggingCategory& category, const std::string& line) {
    if (category.isDebugEnabled()) QMessageLogger().debug(category, "%s", line.c_str());
}

void WarningLine(const QLoggingCategory& category, const std::string& line) {
    if (category.isWarningEnabled()) QMessageLogger().warning(category, "%s", line.c_str());
}

std::string FormatLine(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    // A null buffer of size 0 only returns the length the text needs. The copy is used here so
    // that args is still untouched for the real write below.
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // A format error (negative) or empty output gives an empty string without allocating a buffer.
    if (n <= 0) return {};
    std::vector<char> buffer(static_cast<size_t>(n) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, args);
    return std::string(buffer.data(), static_cast<size_t>(n));
}

}  // namespace platform
