#include "DelayLines.h"

#include <algorithm>

namespace arv
{
void DelayLines::prepare (int numLines, int length)
{
    lineLength = std::max (2, length);
    storage.assign ((size_t) std::max (0, numLines) * (size_t) lineLength, 0.0f);
}

void DelayLines::release()
{
    storage = {};
    lineLength = 0;
}

void DelayLines::clear() noexcept { std::fill (storage.begin(), storage.end(), 0.0f); }
} // namespace arv
