/*
 * Keeps two process-wide atomic counters: every constructor, including the copy constructor, adds
 * to made and the destructor adds to released, so their difference is the number of tallies alive.
 */
#include "VisionObjectTally.h"

#include <atomic>

namespace arv
{
namespace
{
std::atomic<std::int64_t> visionObjectsMade { 0 };
std::atomic<std::int64_t> visionObjectsReleased { 0 };
} // namespace

VisionObjectTally::VisionObjectTally() noexcept { visionObjectsMade.fetch_add (1); }

// A copy is a separate object that will be destroyed too, so it must be counted as made.
VisionObjectTally::VisionObjectTally (const VisionObjectTally&) noexcept { visionObjectsMade.fetch_add (1); }

VisionObjectTally::~VisionObjectTally() { visionObjectsReleased.fetch_add (1); }

std::int64_t VisionObjectTally::made() noexcept { return visionObjectsMade.load(); }

std::int64_t VisionObjectTally::released() noexcept { return visionObjectsReleased.load(); }
} // namespace arv
